#pragma once
// Plain (unencrypted) connections are made only to the local machine: http://
// in the HTTP client, ws:// in the WebSocket link. This is the one test of
// "local" for both.
#include <string_view>

namespace ty::networking {

// True for "localhost" (any letter case), IPv4 addresses in 127.0.0.0/8 and
// the IPv6 loopback address ::1 (with or without brackets).
[[nodiscard]] bool is_loopback_host(std::string_view host);

}  // namespace ty::networking
