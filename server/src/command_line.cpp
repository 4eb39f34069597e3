/*
 * Builds ProgramSettings in layers, each written over the one before: the defaults in the struct,
 * then the TOML file, then the flags in the order they stand. parse_command_line walks the
 * arguments twice, once to find --config and once for the flags. Both routes end in the same
 * ServerConfig, and apply_listen and apply_tcp_relay_port serve the file and the flags alike, so
 * one set of checks covers both. --set feeds a one-line document back through apply_toml. Errors
 * travel up as text in std::expected, and parse_command_line then returns that text instead of
 * half-filled settings.
 */
#include "command_line.hpp"

#include <charconv>
#include <optional>
#include <functional>
#include <fstream>
#include <sstream>
#include <set>
#include <tuple>
#include <type_traits>

#include <toml++/toml.h>

namespace ty::server {

// Plain text that nothing here parses, so a new flag has to be added by hand both here and in the
// flag chain of parse_command_line.
const char* const kUsage =
    "usage: tessary-server [--config FILE] [--listen HOST:PORT] [--cert PEM] [--key PEM]\n"
    "                      [--db FILE] [--log-dir DIR] [--log-level LEVEL] [--workers N]\n"
    "                      [--allow-requests-without-operator] [--tcp-relay-port PORT|off]\n"
    "                      [--rate-limit PER_SECOND[:BURST]]  (requests per client address)\n"
    "                      [--set KEY=VALUE]...  (any key of the config file's [server] table,\n"
    "                      in TOML syntax, e.g. --set https_max_connections_per_address=32)\n"
    "       tessary-server add-operator NAME [--config FILE] [--db FILE]\n"
    "                      (reads the password from the first line of standard input)\n";

// Splits the text into host and port and writes to config after both have passed, so a failed call
// leaves the old address and port in place. The host is checked for being non-empty and is
// otherwise stored as given.
std::expected<void, std::string> apply_listen(std::string_view text, ServerConfig& config) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    // The brackets keep the colons of an IPv6 address apart from the one before the port. In
    // "[::1]:8443" the "]:" is at index 4, so the host is the 3 characters from index 1, "::1",
    // and the port starts at index 6.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::unexpected("listen: expected [address]:port");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("listen: expected address:port");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Comparing end with the end of the text refuses trailing characters such as "80x", which
  // from_chars would otherwise read as 80. An empty port or a minus sign fails in from_chars
  // itself, and 70000 parses but is over the limit. Port 0 passes.
  if (host.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
    return std::unexpected("listen: bad address or port in \"" + std::string(text) + "\"");
  }
  config.listen_address = std::string(host);
  // The check against 65535 above is what keeps this narrowing from changing the number.
  config.port = static_cast<std::uint16_t>(value);
  return {};
}

// One int field holds either a port or the kTcpRelayDisabled marker. The word is compared exactly,
// so "OFF" goes on to the number parser and is refused there.
std::expected<void, std::string> apply_tcp_relay_port(std::string_view text, ServerConfig& config) {
  if (text == "off") {
    config.tcp_relay_port = kTcpRelayDisabled;
    return {};
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > 65535) {
    return std::unexpected("tcp relay port: expected 0 to 65535 or \"off\"");
  }
  config.tcp_relay_port = static_cast<int>(value);
  return {};
}

// Reads "5:20" as 5 requests per second with a burst of 20. Both parts are checked before the pair
// is stored, so an error leaves the former limit whole.
std::expected<void, std::string> apply_rate_limit(std::string_view text, ServerConfig& config) {
  auto number = [](std::string_view part) -> std::optional<double> {
    double value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    // Written as a negated "in range" test because from_chars accepts "nan" for a double, and NaN
    // fails every comparison. Testing for "too low or too high" would let it through.
    if (!(value >= kMinRequestRate && value <= kMaxRequestRate)) return std::nullopt;
    return value;
  };
  const auto colon = text.find(':');
  // Without a colon the position is npos, and substr(0, npos) is the whole text. With two colons,
  // as in "1:2:3", the burst part becomes "2:3" and number() refuses it.
  const auto per_second = number(text.substr(0, colon));
  // A burst that is left out keeps the value config has at this moment, which may come from the
  // defaults, the file or an earlier --set.
  const auto burst = colon == std::string_view::npos
                         ? std::optional<double>(config.rate_limit.burst)
                         : number(text.substr(colon + 1));
  // number() lets values down to 0.01 through, so the burst needs its own floor: "5:0.5" parses
  // but is refused here.
  if (!per_second || !burst || *burst < 1.0) {
    return std::unexpected(
        "rate limit: expected PER_SECOND[:BURST], numbers from 0.01 to 1000000"
        " (a burst of at least 1)");
  }
  config.rate_limit = RateLimit{*per_second, *burst};
  return {};
}

// Writes just the settings whose keys are present, which is what lets a file or a --set lie over
// earlier values. Keys are applied as they are checked, so after an error some fields may already
// have changed; a caller has to discard the settings then, as parse_command_line does. The source
// is used in messages to say where the text came from.
std::expected<void, std::string> apply_toml(std::string_view text, std::string_view source,
                                            ProgramSettings& settings) {
  toml::table root;
  try {
    // The parser reports bad syntax by throwing; the catch turns that into this function's error
    // text, so callers have one way of failing to handle.
    root = toml::parse(text, source);
  } catch (const toml::parse_error& error) {
    std::ostringstream out;
    out << error;
    return std::unexpected(out.str());
  }
  const toml::node_view server = root["server"];
  // A text with no [server] table, an empty one included, is valid and changes nothing. Other
  // top-level tables are not looked at.
  if (!server) return {};
  if (!server.is_table())
    return std::unexpected(std::string(source) + ": [server] must be a table");

  // Has three outcomes: an empty optional for an absent key, the string for a present one, and an
  // error for a value of another type. The caller needs the first two apart so that an absent key
  // leaves the setting alone.
  auto text_of =
      [&](std::string_view key) -> std::expected<std::optional<std::string>, std::string> {
    const auto node = server[key];
    if (!node) return std::optional<std::string>{};
    if (auto value = node.value<std::string>(); value && node.is_string()) return value;
    return std::unexpected(std::string(source) + ": server." + std::string(key) +
                           " must be a string");
  };
  // Pairs each string key with the function that stores it. "listen" goes through apply_listen and
  // can fail; the others store the text as it is, without looking at whether a path exists or a
  // log level is known.
  for (auto [key, apply] : std::initializer_list<std::pair<
           std::string_view, std::function<std::expected<void, std::string>(std::string)>>>{
           {"listen", [&](std::string v) { return apply_listen(v, settings.server); }},
           {"cert",
            [&](std::string v) -> std::
                                   expected<void, std::string> {
                                     settings.server.cert_path = v;
                                     return {};
                                   }},
           {"key",
            [&](std::string v) -> std::
                                   expected<void, std::string> {
                                     settings.server.key_path = v;
                                     return {};
                                   }},
           {"database",
            [&](std::string v) -> std::
                                   expected<void, std::string> {
                                     settings.server.db_path = v;
                                     return {};
                                   }},
           {"log_dir",
            [&](std::string v) -> std::
                                   expected<void, std::string> {
                                     settings.log_dir = v;
                                     return {};
                                   }},
           {"log_level",
            [&](std::string v) -> std::
                                   expected<void, std::string> {
                                     settings.log_level = v;
                                     return {};
                                   }},
       }) {
    auto value = text_of(key);
    if (!value) return std::unexpected(value.error());
    // This tests for presence, not for content: a key set to "" is present and overwrites the
    // earlier value with an empty string.
    if (*value) {
      if (auto applied = apply(**value); !applied) return applied;
    }
  }
  if (const auto node = server["workers"]) {
    const auto workers = node.value<std::int64_t>();
    // The range is checked on the 64-bit number, before the cast to unsigned, so a negative or
    // huge value cannot wrap into the range. is_integer is needed as well because value() may
    // convert from other types, such as a whole float like 2.0.
    if (!node.is_integer() || !workers || *workers < 1 || *workers > 256) {
      return std::unexpected(std::string(source) +
                             ": server.workers must be an integer from 1 to 256");
    }
    settings.server.worker_threads = static_cast<unsigned>(*workers);
  }
  if (const auto node = server["tcp_relay_port"]) {
    const auto number = node.value<std::int64_t>();
    const auto word = node.value<std::string>();
    std::expected<void, std::string> applied;
    if (node.is_integer() && number) {
      // The integer is turned back into text so that the range rule stays in one place. -1 becomes
      // "-1", which the unsigned parser there refuses. A quoted port such as "8080" takes the
      // string branch and is accepted too.
      applied = apply_tcp_relay_port(std::to_string(*number), settings.server);
    } else if (node.is_string() && word) {
      applied = apply_tcp_relay_port(*word, settings.server);
    } else {
      applied = std::unexpected("must be a port number or \"off\"");
    }
    if (!applied)
      return std::unexpected(std::string(source) + ": server.tcp_relay_port: " + applied.error());
  }
  // Numbers: the relay's bounds for an end whose peer has not joined yet, connection
  // limits and deadlines, login and storage bounds.
  ServerConfig& c = settings.server;
  // These three helpers make setters for the table below. The inner lambda's reference is bound to
  // the settings field itself, not to the helper's parameter, so it stays valid after the helper
  // returns.
  auto seconds = [](auto& field) {
    return [&field](std::int64_t v) { field = std::chrono::seconds(v); };
  };
  // The cast does not check anything, so the upper bound in a row must fit the type of its field.
  // log_keep_files, for one, is an unsigned and is capped at 100.
  auto count = [](auto& field) {
    return [&field](std::int64_t v) {
      field = static_cast<std::remove_reference_t<decltype(field)>>(v);
    };
  };
  auto days = [](auto& field) {
    return [&field](std::int64_t v) { field = std::chrono::days(v); };
  };
  // 2^32, or 4294967296. The 64-bit one is needed because shifting a plain int that far is
  // undefined. The largest product below, kMaxCount * 64, is 2^38 and fits with room to spare.
  constexpr std::int64_t kMaxCount = std::int64_t{1} << 32;
  // A row holds the key, the lowest and highest value accepted, both inclusive, and the setter. So
  // relay_backlog_frames may be 0 while https_max_connections starts at 1, and both end at
  // 1048576. A new row also needs its key in kKnown, or the check further down refuses it.
  for (auto [key, low, high, apply] :
       std::initializer_list<std::tuple<std::string_view, std::int64_t, std::int64_t,
                                        std::function<void(std::int64_t)>>>{
           {"relay_backlog_frames", 0, 1 << 20, count(c.relay.backlog_frames)},
           {"relay_backlog_bytes", 0, kMaxCount, count(c.relay.backlog_bytes)},
           {"relay_alone_timeout_seconds", 1, 86400, seconds(c.relay.alone_timeout)},
           {"relay_join_timeout_seconds", 1, 600, seconds(c.relay.join_timeout)},
           {"https_max_connections", 1, 1 << 20, count(c.connections.https.total)},
           {"https_max_connections_per_address", 1, 1 << 20,
            count(c.connections.https.per_address)},
           {"websocket_relay_max_connections", 1, 1 << 20,
            count(c.connections.websocket_relay.total)},
           {"websocket_relay_max_connections_per_address", 1, 1 << 20,
            count(c.connections.websocket_relay.per_address)},
           {"tcp_relay_max_connections", 1, 1 << 20, count(c.connections.tcp_relay.total)},
           {"tcp_relay_max_connections_per_address", 1, 1 << 20,
            count(c.connections.tcp_relay.per_address)},
           {"tls_handshake_timeout_seconds", 1, 600, seconds(c.connections.tls_handshake_timeout)},
           {"request_head_timeout_seconds", 1, 600, seconds(c.connections.request_head_timeout)},
           {"keep_alive_timeout_seconds", 1, 3600, seconds(c.connections.keep_alive_timeout)},
           {"body_timeout_seconds", 1, 3600, seconds(c.connections.body_timeout)},
           {"reply_timeout_seconds", 1, 3600, seconds(c.connections.reply_timeout)},
           {"reply_budget_bytes", 1 << 20, kMaxCount * 16, count(c.connections.reply_budget_bytes)},
           {"login_hash_threads", 1, 64, count(c.login_hash_threads)},
           {"login_hash_queue", 0, 4096, count(c.login_hash_queue)},
           {"login_failures_before_wait", 1, 1000, count(c.login_failures_before_wait)},
           {"login_first_wait_seconds", 1, 86400, seconds(c.login_first_wait)},
           {"login_longest_wait_seconds", 1, 7 * 86400, seconds(c.login_longest_wait)},
           {"scrypt_log2_n", 10, 20, count(c.scrypt_log2_n)},
           {"envelope_quota_count", 1, kMaxCount, count(c.envelope_quota_count)},
           {"envelope_quota_bytes", 1 << 20, kMaxCount * 64, count(c.envelope_quota_bytes)},
           {"max_events_per_session", 1, 1 << 24, count(c.max_events_per_session)},
           {"device_retention_days", 1, 36500, days(c.device_retention)},
           {"maintenance_interval_seconds", 1, 86400, seconds(c.maintenance_interval)},
           {"log_max_bytes", 64 * 1024, kMaxCount * 16, count(settings.log_max_bytes)},
           {"log_keep_files", 0, 100, count(settings.log_keep_files)},
       }) {
    const auto node = server[key];
    // An absent key keeps whatever an earlier layer set; the defaults are not put back.
    if (!node) continue;
    const auto value = node.value<std::int64_t>();
    // The order matters: value is tested for being present before it is dereferenced, and the
    // bounds are tested before the setter casts.
    if (!node.is_integer() || !value || *value < low || *value > high) {
      return std::unexpected(std::string(source) + ": server." + std::string(key) +
                             " must be an integer from " + std::to_string(low) + " to " +
                             std::to_string(high));
    }
    apply(*value);
  }
  // The per-address request budget: plain numbers, whole or not.
  for (auto [key, field, low] :
       {std::tuple{"requests_per_second_per_address", &c.rate_limit.per_second, kMinRequestRate},
        std::tuple{"request_burst_per_address", &c.rate_limit.burst, 1.0}}) {
    const auto node = server[key];
    if (!node) continue;
    const auto value = node.value<double>();
    // An integer is accepted beside a float, so 5 and 5.5 both work. TOML has nan and inf as
    // literals; the negated comparisons refuse the first, and the upper bound refuses the second.
    // The floor differs by key: 0.01 for the rate, 1 for the burst.
    if (!(node.is_integer() || node.is_floating_point()) || !value || !(*value >= low) ||
        !(*value <= kMaxRequestRate)) {
      return std::unexpected(std::string(source) + ": server." + key + " must be a number from " +
                             std::to_string(low) + " to " + std::to_string(kMaxRequestRate));
    }
    *field = *value;
  }
  // A key the server does not know is a typing error, not something to skip quietly.
  static const std::set<std::string_view> kKnown = {"listen",
                                                    "cert",
                                                    "key",
                                                    "database",
                                                    "log_dir",
                                                    "log_level",
                                                    "workers",
                                                    "tcp_relay_port",
                                                    "allow_requests_without_operator",
                                                    "pin_relay_threads",
                                                    "relay_backlog_frames",
                                                    "relay_backlog_bytes",
                                                    "relay_alone_timeout_seconds",
                                                    "relay_join_timeout_seconds",
                                                    "https_max_connections",
                                                    "https_max_connections_per_address",
                                                    "websocket_relay_max_connections",
                                                    "websocket_relay_max_connections_per_address",
                                                    "tcp_relay_max_connections",
                                                    "tcp_relay_max_connections_per_address",
                                                    "tls_handshake_timeout_seconds",
                                                    "request_head_timeout_seconds",
                                                    "keep_alive_timeout_seconds",
                                                    "body_timeout_seconds",
                                                    "reply_timeout_seconds",
                                                    "reply_budget_bytes",
                                                    "login_hash_threads",
                                                    "login_hash_queue",
                                                    "login_failures_before_wait",
                                                    "login_first_wait_seconds",
                                                    "login_longest_wait_seconds",
                                                    "scrypt_log2_n",
                                                    "envelope_quota_count",
                                                    "envelope_quota_bytes",
                                                    "max_events_per_session",
                                                    "device_retention_days",
                                                    "maintenance_interval_seconds",
                                                    "log_max_bytes",
                                                    "log_keep_files",
                                                    "requests_per_second_per_address",
                                                    "request_burst_per_address"};
  // Runs after most keys have been applied, which does no harm because the error makes
  // parse_command_line drop the settings. A key read anywhere in this function has to be listed in
  // kKnown.
  for (const auto& [key, value] : *server.as_table()) {
    if (!kKnown.contains(key.str())) {
      return std::unexpected(std::string(source) + ": unknown setting server." +
                             std::string(key.str()));
    }
  }
  if (const auto node = server["allow_requests_without_operator"]) {
    if (!node.is_boolean()) {
      return std::unexpected(std::string(source) +
                             ": server.allow_requests_without_operator must be a boolean");
    }
    // The dereference relies on the is_boolean test above. A file or --set can turn this off as
    // well as on, while the --allow-requests-without-operator flag can just turn it on.
    settings.server.allow_requests_without_operator = *node.value<bool>();
  }
  if (const auto node = server["pin_relay_threads"]) {
    if (!node.is_boolean()) {
      return std::unexpected(std::string(source) + ": server.pin_relay_threads must be a boolean");
    }
    settings.server.pin_relay_threads = *node.value<bool>();
  }
  return {};
}

// Expects the program name at index 0 and starts reading at 1. With no further arguments, or an
// empty span, neither loop runs and the defaults are returned.
std::expected<ProgramSettings, std::string> parse_command_line(std::span<const char* const> args) {
  ProgramSettings settings;
  std::size_t i = 1;
  // The command is recognized as the first argument alone. Further back it is read as a flag,
  // takes the next argument as its value and ends as an unknown argument.
  if (args.size() > 1 && std::string_view(args[1]) == "add-operator") {
    // A name starting with "--" is taken for a flag, so "add-operator --db x" reports a missing
    // name instead of creating an operator called "--db".
    if (args.size() < 3 || std::string_view(args[2]).starts_with("--")) {
      return std::unexpected("add-operator: missing operator name");
    }
    settings.mode = ProgramSettings::Mode::AddOperator;
    settings.operator_name = args[2];
    // Flags start after the name. The same flag loop serves this mode, so the server's flags are
    // accepted here too.
    i = 3;
  }

  // The config file first, so that flags override it wherever they stand.
  for (std::size_t j = i; j + 1 < args.size(); ++j) {
    // With several --config flags the files are applied in order, later ones over earlier ones. A
    // --config at the very end has no value and is passed over by the loop's bound; the second
    // pass reports it.
    if (std::string_view(args[j]) != "--config") continue;
    std::ifstream file(args[j + 1], std::ios::binary);
    if (!file) return std::unexpected(std::string("cannot read config ") + args[j + 1]);
    std::ostringstream text;
    // An empty file inserts nothing and sets the stream's fail bit, but str() still yields an
    // empty text, which apply_toml accepts as no settings.
    text << file.rdbuf();
    if (auto applied = apply_toml(text.str(), args[j + 1], settings); !applied) {
      return std::unexpected(applied.error());
    }
  }

  for (; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    // Returns at once, so the flags after it are not checked. It counts where a flag may stand: in
    // "--cert --help" it is the value of --cert.
    if (flag == "--help" || flag == "-h") {
      settings.mode = ProgramSettings::Mode::Help;
      return settings;
    }
    // A flag without a value has to be handled above the next check, because from there on the
    // following argument is consumed as the value.
    if (flag == "--allow-requests-without-operator") {
      settings.server.allow_requests_without_operator = true;
      continue;
    }
    if (i + 1 >= args.size()) return std::unexpected(std::string(flag) + ": missing value");
    // Steps onto the value, so that the loop's own increment lands on the next flag.
    const std::string value = args[++i];
    if (flag == "--config") {
      continue;  // read above
    } else if (flag == "--listen") {
      if (auto applied = apply_listen(value, settings.server); !applied) {
        return std::unexpected(applied.error());
      }
    } else if (flag == "--cert") {
      settings.server.cert_path = value;
    } else if (flag == "--key") {
      settings.server.key_path = value;
    } else if (flag == "--db") {
      settings.server.db_path = value;
    } else if (flag == "--log-dir") {
      settings.log_dir = value;
    } else if (flag == "--tcp-relay-port") {
      if (auto applied = apply_tcp_relay_port(value, settings.server); !applied) {
        return std::unexpected(applied.error());
      }
    } else if (flag == "--rate-limit") {
      // The order of flags shows here: "--set request_burst_per_address=50 --rate-limit 5" keeps
      // the burst of 50, since the rate alone was given.
      if (auto applied = apply_rate_limit(value, settings.server); !applied) {
        return std::unexpected(applied.error());
      }
    } else if (flag == "--set") {
      // Splits at the first equals sign, so the value may contain more of them. An equals sign at
      // index 0 means an empty key.
      const auto equals = value.find('=');
      if (equals == std::string::npos || equals == 0) {
        return std::unexpected("--set: expected KEY=VALUE");
      }
      const std::string key = value.substr(0, equals);
      // Limits the key to characters that form one bare TOML key. A dot would otherwise address a
      // nested table, and a line break or bracket could change the structure of the text built
      // below.
      if (key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) {
        return std::unexpected("--set: unknown key \"" + key + "\"");
      }
      // "--set workers=4" becomes a [server] table holding "workers = 4", so types, ranges and
      // unknown keys are checked as for the file. A string needs its TOML quotes to reach the
      // program. It takes its turn among the flags: "--workers 2 --set workers=4" ends with 4.
      const std::string text = "[server]\n" + key + " = " + value.substr(equals + 1) + "\n";
      if (auto applied = apply_toml(text, "--set", settings); !applied) {
        return std::unexpected(applied.error());
      }
    } else if (flag == "--log-level") {
      settings.log_level = value;
    } else if (flag == "--workers") {
      unsigned workers = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), workers);
      // The same range as server.workers in the file; the two are written separately and have to
      // be changed together. An empty value or "4x" fails as well.
      if (ec != std::errc{} || end != value.data() + value.size() || workers < 1 || workers > 256) {
        return std::unexpected("--workers: expected 1 to 256");
      }
      settings.server.worker_threads = workers;
    } else {
      return std::unexpected("unknown argument " + std::string(flag));
    }
  }
  return settings;
}

}  // namespace ty::server
