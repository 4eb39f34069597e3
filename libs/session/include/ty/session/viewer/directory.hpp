#pragma once
// The device directory: presence registration and device lookup, always
// against the api_url base. Neither call returns an error: every failure
// becomes an outcome or a state text and is logged.
#include <cstdint>
#include <string>
#include <string_view>

#include "ty/identity/presence.hpp"
#include "ty/session/api_client.hpp"

namespace ty::session {

enum class LookupOutcome : std::uint8_t {
  NotDispatched = 0,  // no API base configured; nothing sent
  Unreachable = 1,    // the request failed or the answer was unreadable
  NotFound = 2,       // malformed display ID (nothing sent) or unknown to the server
  Offline = 3,
  Online = 4,
};

// The application version sent with every presence registration.
inline constexpr std::string_view kPresenceAppVersion = "0.1.0";

// Whether the display ID is known and online. The ID is sent as typed; its
// normalised form only decides whether to send.
LookupOutcome lookup_device(const ApiClient& api, std::string_view display_id);

// "unconfigured", "online" (status 200), "rejected" (another success status)
// or "unreachable".
std::string register_presence(const ApiClient& api, const ty::identity::PresenceRecord& record);

}  // namespace ty::session
