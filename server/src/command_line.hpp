#pragma once
// The settings of the tessary-server program: defaults, then the TOML file named
// by --config, then the flags.
//
//   tessary-server [--config FILE] [--listen HOST:PORT] [--cert PEM] [--key PEM]
//                  [--db FILE] [--log-dir DIR] [--log-level LEVEL] [--workers N]
//                  [--allow-requests-without-operator] [--tcp-relay-port PORT|off]
//                  [--rate-limit PER_SECOND[:BURST]] [--set KEY=VALUE]...
//   tessary-server add-operator NAME [--config FILE] [--db FILE]   (password on stdin)
//
// TOML keys, all optional, in a [server] table: listen, cert, key, database, log_dir,
// log_level, workers, allow_requests_without_operator, pin_relay_threads (true: each
// relay thread stays on a CPU of its own, see relay_cpus.hpp), tcp_relay_port (a port number,
// 0 for any free port, or "off"), and the numbers relay_backlog_frames,
// relay_backlog_bytes, relay_alone_timeout_seconds, relay_join_timeout_seconds,
// https_max_connections[_per_address], websocket_relay_max_connections[_per_address],
// tcp_relay_max_connections[_per_address], tls_handshake_timeout_seconds,
// request_head_timeout_seconds, keep_alive_timeout_seconds, body_timeout_seconds,
// reply_timeout_seconds, reply_budget_bytes, login_hash_threads, login_hash_queue,
// login_failures_before_wait, login_first_wait_seconds, login_longest_wait_seconds,
// scrypt_log2_n, envelope_quota_count, envelope_quota_bytes, max_events_per_session,
// device_retention_days, maintenance_interval_seconds, log_max_bytes, log_keep_files,
// and the per-address request budget requests_per_second_per_address and
// request_burst_per_address (numbers, whole or not; --rate-limit sets both).
// --set KEY=VALUE sets one of them (VALUE in TOML syntax) over the file.
#include <expected>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "ty/server/server.hpp"

namespace ty::server {

struct ProgramSettings {
  enum class Mode { Serve, AddOperator, Help } mode = Mode::Serve;
  ServerConfig server;
  std::filesystem::path log_dir = "server/data/logs";
  std::string log_level = "info";
  // Each log file is kept under this size; the newest log_keep_files full ones stay
  // beside it as "<name>.1", "<name>.2", ...
  std::uint64_t log_max_bytes = 16ULL * 1024 * 1024;
  unsigned log_keep_files = 4;
  std::string operator_name;  // AddOperator
};

std::expected<ProgramSettings, std::string> parse_command_line(std::span<const char* const> args);

// Reads the TOML text into the settings (used by parse_command_line for --config).
std::expected<void, std::string> apply_toml(std::string_view text, std::string_view source,
                                            ProgramSettings& settings);

// "host:port" or "[v6]:port".
std::expected<void, std::string> apply_listen(std::string_view text, ServerConfig& config);

// Requests per second and burst per client address: "PER_SECOND" or "PER_SECOND:BURST".
inline constexpr double kMinRequestRate = 0.01;
inline constexpr double kMaxRequestRate = 1000000.0;
std::expected<void, std::string> apply_rate_limit(std::string_view text, ServerConfig& config);

// The TCP relay's port: 0 to 65535 (0: any free port) or "off".
std::expected<void, std::string> apply_tcp_relay_port(std::string_view text, ServerConfig& config);

extern const char* const kUsage;

}  // namespace ty::server
