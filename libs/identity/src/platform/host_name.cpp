// POSIX host name: gethostname into a buffer of the largest size a host name has.
#include "host_name.hpp"

#include <unistd.h>

#include <array>
#include <climits>

namespace ty::identity {

std::optional<std::string> system_host_name() {
#ifdef HOST_NAME_MAX
  std::array<char, HOST_NAME_MAX + 1> buffer{};
#else
  std::array<char, 256> buffer{};
#endif
  if (::gethostname(buffer.data(), buffer.size()) != 0) return std::nullopt;
  buffer.back() = '\0';  // a truncated name need not be terminated
  return std::string(buffer.data());
}

}  // namespace ty::identity
