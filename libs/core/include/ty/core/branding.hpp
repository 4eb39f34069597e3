#pragma once
// The product's names, window titles and colours from branding.json, read
// once at start-up.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ty/core/errors.hpp"

namespace ty::core {

struct ThemeColors {
  std::string bg;
  std::string surface;
  std::string surface_alt;
  std::string text;
  std::string muted;
  std::string border;

  bool operator==(const ThemeColors&) const = default;
};

struct BrandColors {
  std::string primary;
  std::string primary_hover;
  std::string accent;
  std::string success;
  std::string warning;
  std::string danger;
  ThemeColors light;
  ThemeColors dark;

  bool operator==(const BrandColors&) const = default;
};

struct Branding {
  std::string app_name;
  std::string short_name;
  std::string viewer_name;
  std::string company;
  std::string client_window_title;
  std::string viewer_window_title;
  std::string logo_text;
  BrandColors colors;

  bool operator==(const Branding&) const = default;
};

// The source label of the built-in branding text.
inline constexpr std::string_view kEmbeddedBrandingLabel = "embedded:config/branding.json";

struct LoadedBranding {
  Branding branding;
  std::string source;  // the file's path, or the embedded label
};

// Reads branding.json from the path when it names an existing regular file,
// else the built-in text. A file replaces the built-in record as a whole.
[[nodiscard]] std::expected<LoadedBranding, CoreError> load_branding(
    const std::optional<std::filesystem::path>& path);

// Parses a branding.json text; errors name the key or the problem and the
// line and column.
[[nodiscard]] std::expected<Branding, CoreError> parse_branding(std::string_view text);

// "TY": the logo text when "logoText" is absent.
std::string default_logo_text();

// The built-in branding.json text.
std::string_view default_branding_text();

// The record with its JSON keys (appName, shortName, …, colors), in order.
nlohmann::ordered_json to_json(const Branding& branding);

}  // namespace ty::core
