#pragma once
// The API's endpoints as the server fuzz target and its seeds pick them: a seed's first
// byte is the index of its endpoint here.
#include <cstddef>
#include <string>
#include <string_view>

namespace ty::fuzz {

struct ServerRoute {
  std::string_view method;
  std::string_view pattern;  // "{}" takes the request's path segment
};

inline constexpr ServerRoute kServerRoutes[] = {
    {"POST", "/v1/devices/presence"},
    {"POST", "/v1/devices/lookup"},
    {"POST", "/v1/signaling/inbox"},
    {"POST", "/v1/signaling/requests"},
    {"GET", "/v1/signaling/requests/{}"},
    {"POST", "/v1/signaling/respond"},
    {"POST", "/v1/auth/login"},
    {"POST", "/v1/sessions/redeem"},
    {"GET", "/v1/sessions/{}"},
    {"POST", "/v1/sessions/{}/permissions"},
    {"POST", "/v1/sessions/{}/events"},
    {"POST", "/v1/sessions/{}/end"},
    {"POST", "/v1/sessions/{}/handshake"},
    {"GET", "/v1/sessions/{}/handshake"},
    {"POST", "/v1/sessions/{}/envelopes"},
    {"GET", "/v1/sessions/{}/envelopes"},
};

inline std::string route_path(std::string_view pattern, std::string_view segment) {
  std::string path(pattern);
  if (const auto at = path.find("{}"); at != std::string::npos) path.replace(at, 2, segment);
  return path;
}

inline std::size_t route_index(std::string_view method, std::string_view pattern) {
  for (std::size_t i = 0; i < std::size(kServerRoutes); ++i) {
    if (kServerRoutes[i].method == method && kServerRoutes[i].pattern == pattern) return i;
  }
  return 0;
}

}  // namespace ty::fuzz
