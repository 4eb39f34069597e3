/*
 * Fills the ping and application-info replies and turns them into JSON. The replies keep
 * millisecond counts in a wide integer, which is narrowed only when the JSON is written. Keys
 * appear in the order they are assigned, because ordered_json keeps insertion order.
 */
#include "ty/core/app_info.hpp"

#include <limits>

namespace ty::core {

namespace {

constexpr std::string_view kBackendName = "tessary-native";

constexpr std::string_view build_os() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

// Tells what the program was compiled for, not what it runs on: an x86_64 build under emulation
// still reports x86_64.
constexpr std::string_view build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// JSON integers are stored in at most 64 bits by the library, so a larger value is held at the
// maximum instead of wrapping: 2^64 becomes 2^64 - 1, where a plain cast would give 0.
std::uint64_t saturated(u128 value) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  return value > max ? max : static_cast<std::uint64_t>(value);
}

}  // namespace

PingReply build_ping_response(u128 elapsed_ms) {
  return PingReply{true,          "pong",     std::string(kBackendName),
                   kBackendPhase, elapsed_ms, unix_millis_u128()};
}

// The phase is the caller's, whereas build_ping_response() takes kBackendPhase, so the two replies
// can carry different numbers.
AppInfo build_app_info(bool viewer, std::string_view app_name, std::uint8_t phase) {
  return AppInfo{viewer ? "viewer" : "client",
                 std::string(app_name),
                 std::string(kAppVersion),
                 phase,
                 std::string(build_os()),
                 std::string(build_arch()),
                 false};
}

nlohmann::ordered_json to_json(const PingReply& reply) {
  nlohmann::ordered_json out;
  out["ok"] = reply.ok;
  out["message"] = reply.message;
  out["backend"] = reply.backend;
  out["phase"] = reply.phase;
  out["elapsedMs"] = saturated(reply.elapsed_ms);
  out["unixMs"] = saturated(reply.unix_ms);
  return out;
}

nlohmann::ordered_json to_json(const AppInfo& info) {
  nlohmann::ordered_json out;
  out["appKind"] = info.app_kind;
  out["appName"] = info.app_name;
  out["version"] = info.version;
  out["phase"] = info.phase;
  out["os"] = info.os;
  out["arch"] = info.arch;
  out["debug"] = info.debug;
  return out;
}

}  // namespace ty::core
