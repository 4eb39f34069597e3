#pragma once
// The host name the operating system gives this machine.
#include <optional>
#include <string>

namespace ty::identity {

// None when the system has none or it cannot be read.
[[nodiscard]] std::optional<std::string> system_host_name();

}  // namespace ty::identity
