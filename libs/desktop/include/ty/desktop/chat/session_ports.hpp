#pragma once
// What chat and clipboard sharing need of the application around them. The
// application layer binds these to its session channel and its windows; tests
// bind them to a second end in the same process.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace ty::desktop {

// Seals one message and sends it into the open session as this end's role;
// true when the channel took it for delivery.
using SendSessionMessage = std::function<bool(std::span<const std::uint8_t> message)>;

// Delivers one named event with its payload (JSON text) to every window of the
// user interface. A failure to deliver is not reported back.
using EmitUiEvent = std::function<void(std::string_view event, std::string payload_json)>;

}  // namespace ty::desktop
