#pragma once
// The loading rule shared by app.toml and branding.json: a path that names an
// existing regular file (links followed) is read whole as UTF-8; anything
// else (no path, missing, a directory, unreadable attributes) means "no file"
// and the caller falls back to its built-in text.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace ty::core::detail {

// The text to parse and where it came from.
struct ConfigSource {
  std::string text;
  std::string label;  // the file's path, or the built-in text's label
};

// A file that is there but cannot be used: `source` is the system's error
// when it could not be opened or read, empty when it is not UTF-8.
struct ConfigFileError {
  std::filesystem::path path;
  std::error_code source;
  bool operator==(const ConfigFileError&) const = default;
};

// "<path> (<system error>)" or "<path> (stream did not contain valid UTF-8)".
[[nodiscard]] std::string describe(const ConfigFileError& error);

// The file's text and path when `path` names a regular file, else the
// built-in text and its label. Fails when the file cannot be read or is not
// UTF-8.
[[nodiscard]] std::expected<ConfigSource, ConfigFileError> choose_config_source(
    const std::optional<std::filesystem::path>& path, std::string_view builtin_text,
    std::string_view builtin_label);

}  // namespace ty::core::detail
