#pragma once
// Which log file an event's target belongs to.
#include <cstdint>
#include <string_view>

namespace ty::core {

enum class LogCategory : std::uint8_t { General = 0, Network = 1, Security = 2 };

// Security: "security" and its "security::" children, identity, presence,
// authentication and user-error targets. Network: "network" and its children,
// the networking, signaling, relay, channel, stream and directory modules.
// Everything else is General (the role log). Letter case is ignored and the
// security tests win over the network tests.
LogCategory log_category(std::string_view target);

}  // namespace ty::core
