#pragma once
// The program's settings from app.toml, read once at start-up.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ty/core/errors.hpp"

namespace ty::core {

struct AppSection {
  std::uint8_t phase = 0;
  std::string default_locale;
  std::string default_theme;
  std::string log_level;  // a level filter directive list, read by init_logging

  bool operator==(const AppSection&) const = default;
};

struct NetworkSection {
  std::string signaling_url;  // the signaling base; empty means api_url
  std::string api_url;
  std::string relay_url;  // empty selects the server's WebSocket relay

  bool operator==(const NetworkSection&) const = default;
};

struct UpdateSection {
  std::string manifest_url;
  std::string channel;
  std::string public_key_hex;

  bool operator==(const UpdateSection&) const = default;
};

struct AppConfig {
  AppSection app;
  NetworkSection network;
  UpdateSection update;

  bool operator==(const AppConfig&) const = default;
};

// The server that the built-in configuration points the signaling and API
// calls at: the local development server.
inline constexpr std::string_view kDefaultServerUrl = "https://localhost:8443";

// The source label of the built-in configuration text.
inline constexpr std::string_view kEmbeddedConfigLabel = "embedded:config/app.toml";

// A configuration and where it came from: a file's path, or the embedded label.
struct LoadedConfig {
  AppConfig config;
  std::string source;
};

// Reads app.toml from the path when it names an existing regular file, else
// the built-in text. A file replaces the built-in text as a whole.
[[nodiscard]] std::expected<LoadedConfig, CoreError> load_config(
    const std::optional<std::filesystem::path>& path);

// Parses a whole app.toml text. Errors are Config with the TOML reader's
// framed description of the first fault in document order.
[[nodiscard]] std::expected<AppConfig, CoreError> parse_config(std::string_view text);

// The built-in app.toml text.
std::string_view default_config_text();

}  // namespace ty::core
