// branding.json: loading by the shared file rule and reading the record. Each
// object's known keys are read in document order, so the first wrong value in
// the file is the one reported; missing required keys are reported after,
// in the order of the record's fields.
#include <algorithm>
#include <functional>
#include <span>
#include <vector>

#include "config/config_file.hpp"
#include "ty/core/branding.hpp"
#include "ty/core/strict_json.hpp"

namespace ty::core {

namespace {

namespace json = ty::core::json;

using Read = json::Result<void>;

// One key of an object: its name, whether its absence is an error, and the function that stores
// its value. The functions built below hold references to their destination, so a Field must not
// outlive the record it fills.
struct Field {
  std::string_view key;
  bool required;
  std::function<Read(const json::Value&)> read;
};

// Writes to `out` only after the value has been read as a string; on any other type `out` keeps
// its old content and the error is passed on.
Read into(std::string& out, const json::Value& value) {
  auto text = value.as<std::string>();
  if (!text) return std::unexpected(std::move(text.error()));
  out = std::move(*text);
  return {};
}

Field text_field(std::string_view key, bool required, std::string& out) {
  return {key, required, [&out](const json::Value& value) { return into(out, value); }};
}

// Reads one object (or its array form) whose fields are given in record order.
Read read_record(const json::Value& value, std::string_view expected,
                 const std::vector<Field>& fields) {
  std::vector<std::string_view> names;
  for (const auto& field : fields) names.push_back(field.key);
  auto reader = value.record(expected, std::span<const std::string_view>(names));
  if (!reader) return std::unexpected(std::move(reader.error()));

  // Only keys found in the document are collected here; absent ones are left to the last loop.
  std::vector<std::pair<const Field*, const json::Value*>> present;
  for (const auto& field : fields) {
    if (const json::Value* found = reader->find(field.key)) present.emplace_back(&field, found);
  }
  std::ranges::stable_sort(present, [](const auto& a, const auto& b) {
    const auto pa = a.second->position();
    const auto pb = b.second->position();
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  // Stops at the first failure. Fields read before it have already been written, so a caller must
  // discard the half-filled record on error, as parse_branding does.
  for (const auto& [field, found] : present) {
    if (auto read = field->read(*found); !read) return read;
  }
  // Reached only when every value present was read without error, so a wrong value is reported in
  // preference to a missing key of the same object.
  for (const auto& field : fields) {
    if (field.required && !reader->contains(field.key)) {
      return std::unexpected(reader->missing_field(field.key));
    }
  }
  return {};
}

Read read_theme(const json::Value& value, ThemeColors& theme) {
  return read_record(
      value, "struct ThemeColors",
      {text_field("bg", true, theme.bg), text_field("surface", true, theme.surface),
       text_field("surfaceAlt", true, theme.surface_alt), text_field("text", true, theme.text),
       text_field("muted", true, theme.muted), text_field("border", true, theme.border)});
}

// `light` and `dark` are read by a nested read_record when their turn in document order comes. A
// key missing inside `light` is therefore reported before a wrong value that stands later in the
// file.
Read read_colors(const json::Value& value, BrandColors& colors) {
  return read_record(
      value, "struct BrandColors",
      {text_field("primary", true, colors.primary),
       text_field("primaryHover", true, colors.primary_hover),
       text_field("accent", true, colors.accent),
       text_field("success", true, colors.success),
       text_field("warning", true, colors.warning),
       text_field("danger", true, colors.danger),
       {"light", true, [&colors](const json::Value& v) { return read_theme(v, colors.light); }},
       {"dark", true, [&colors](const json::Value& v) { return read_theme(v, colors.dark); }}});
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// output. The keys must match those in read_theme for the output to be readable again.
nlohmann::ordered_json theme_json(const ThemeColors& theme) {
  nlohmann::ordered_json out;
  out["bg"] = theme.bg;
  out["surface"] = theme.surface;
  out["surfaceAlt"] = theme.surface_alt;
  out["text"] = theme.text;
  out["muted"] = theme.muted;
  out["border"] = theme.border;
  return out;
}

}  // namespace

// Used when `logoText` is absent; a text that is present but empty is kept.
std::string default_logo_text() {
  return "TY";
}

std::expected<Branding, CoreError> parse_branding(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected(CoreError::branding(json::describe(root.error())));
  Branding branding;
  // Stays unset unless the key is read, which tells an absent `logoText` from an empty one.
  std::optional<std::string> logo;
  auto read = read_record(
      *root, "struct Branding",
      {text_field("appName", true, branding.app_name),
       text_field("shortName", true, branding.short_name),
       text_field("viewerName", false, branding.viewer_name),
       text_field("company", false, branding.company),
       text_field("clientWindowTitle", true, branding.client_window_title),
       text_field("viewerWindowTitle", true, branding.viewer_window_title),
       {"logoText", false, [&logo](const json::Value& v) { return into(logo.emplace(), v); }},
       {"colors", true,
        [&branding](const json::Value& v) { return read_colors(v, branding.colors); }}});
  if (!read) return std::unexpected(CoreError::branding(json::describe(read.error())));
  branding.logo_text = logo.value_or(default_logo_text());
  return branding;
}

// An error in choosing the source is wrapped as a branding error here, while parse_branding
// already returns one, so that is passed on unchanged. The label travels with the result so that
// the caller can tell where the branding came from.
std::expected<LoadedBranding, CoreError> load_branding(
    const std::optional<std::filesystem::path>& path) {
  auto source = detail::choose_config_source(path, default_branding_text(), kEmbeddedBrandingLabel);
  if (!source) return std::unexpected(CoreError::branding(describe(source.error())));
  auto branding = parse_branding(source->text);
  if (!branding) return std::unexpected(std::move(branding.error()));
  return LoadedBranding{std::move(*branding), std::move(source->label)};
}

// Writes every key, including optional ones that the input left out, with the same spelling that
// parse_branding reads.
nlohmann::ordered_json to_json(const Branding& branding) {
  nlohmann::ordered_json colors;
  colors["primary"] = branding.colors.primary;
  colors["primaryHover"] = branding.colors.primary_hover;
  colors["accent"] = branding.colors.accent;
  colors["success"] = branding.colors.success;
  colors["warning"] = branding.colors.warning;
  colors["danger"] = branding.colors.danger;
  colors["light"] = theme_json(branding.colors.light);
  colors["dark"] = theme_json(branding.colors.dark);

  nlohmann::ordered_json out;
  out["appName"] = branding.app_name;
  out["shortName"] = branding.short_name;
  out["viewerName"] = branding.viewer_name;
  out["company"] = branding.company;
  out["clientWindowTitle"] = branding.client_window_title;
  out["viewerWindowTitle"] = branding.viewer_window_title;
  out["logoText"] = branding.logo_text;
  out["colors"] = std::move(colors);
  return out;
}

}  // namespace ty::core
