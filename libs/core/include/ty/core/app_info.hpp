#pragma once
// The replies of the ping_backend and get_app_info commands.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ty/core/time.hpp"  // u128

namespace ty::core {

// The constant phase that ping replies and the logging start-up event carry,
// whatever app.toml configures.
inline constexpr std::uint8_t kBackendPhase = 36;
inline constexpr std::string_view kAppVersion = "0.1.0";

struct PingReply {
  bool ok = true;
  std::string message;
  std::string backend;
  std::uint8_t phase = kBackendPhase;
  u128 elapsed_ms = 0;
  u128 unix_ms = 0;
};

struct AppInfo {
  std::string app_kind;  // "client" or "viewer"
  std::string app_name;
  std::string version;
  std::uint8_t phase = 0;
  std::string os;    // the platform this build runs on, e.g. "linux"
  std::string arch;  // e.g. "x86_64"
  bool debug = false;
};

// ok, "pong", the back end's name, phase 36, the caller's measured time and
// the wall clock in Unix milliseconds (0 before the epoch).
PingReply build_ping_response(u128 elapsed_ms);

AppInfo build_app_info(bool viewer, std::string_view app_name, std::uint8_t phase);

// JSON objects with the interface's keys in their fixed order. Millisecond
// counts beyond 64 bits are written as the largest 64-bit number.
nlohmann::ordered_json to_json(const PingReply& reply);
nlohmann::ordered_json to_json(const AppInfo& info);

}  // namespace ty::core
