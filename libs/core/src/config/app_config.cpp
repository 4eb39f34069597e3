// app.toml: loading by the shared file rule and mapping the TOML document onto
// AppConfig. The mapping visits entries in document order so that the first
// fault in the file is the one reported.
#include <algorithm>
#include <charconv>
#include <sstream>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "config/config_file.hpp"
#include "config/toml_fault.hpp"
#include "logging/line_format.hpp"
#include "ty/core/config.hpp"

namespace ty::core {

namespace {

// A fault found while mapping, with its place in the document. The readers only pass it up;
// parse_config, which has the source text, turns it into the final message.
struct Fault {
  toml::source_position position;
  std::string message;
};

template <typename T>
using Mapped = std::expected<T, Fault>;

// to_chars without a precision writes the shortest text that reads back as the same double,
// whatever the locale. A text with an exponent, such as 1e+100, already shows that it is a float
// and gets no suffix.
std::string float_text(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc{} ? end : buffer);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";  // 36 -> 36.0; nan/inf kept
  return text;
}

// The kind and value of a node, as the schema messages name what they found.
std::string describe(const toml::node& node) {
  // Used only for the date and time kinds, which are written with the library's stream operators;
  // the other cases return directly.
  std::ostringstream out;
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + detail::json_quoted(node.as_string()->get());
    case toml::node_type::integer:
      return "integer `" + std::to_string(node.as_integer()->get()) + "`";
    case toml::node_type::floating_point:
      return "floating point `" + float_text(node.as_floating_point()->get()) + "`";
    case toml::node_type::boolean:
      return std::string("boolean `") + (node.as_boolean()->get() ? "true" : "false") + "`";
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    case toml::node_type::date:
      out << "date `" << node.as_date()->get() << "`";
      break;
    case toml::node_type::time:
      out << "time `" << node.as_time()->get() << "`";
      break;
    case toml::node_type::date_time:
      out << "datetime `" << node.as_date_time()->get() << "`";
      break;
    case toml::node_type::none:
      return "none";
  }
  return out.str();
}

// For `phase = true` the message is: invalid type: boolean `true`, expected u8.
Fault invalid_type(const toml::node& node, std::string_view expected) {
  return {node.source().begin,
          "invalid type: " + describe(node) + ", expected " + std::string(expected)};
}

// An absent key has no position of its own, so the caller supplies one, such as that of the
// enclosing table.
Fault missing_field(toml::source_position position, std::string_view key) {
  return {position, "missing field `" + std::string(key) + "`"};
}

// The table's entries in the order they appear in the document (the table
// itself keeps them sorted by name).
std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(
    const toml::table& table) {
  // The pointers refer to the table's own keys and nodes, so the list must not outlive the table.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto pa = a.first->source().begin;
    const auto pb = b.first->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  return entries;
}

Mapped<std::string> read_text(const toml::node& node) {
  if (const auto* text = node.as_string()) return text->get();
  return std::unexpected(invalid_type(node, "a string"));
}

// Tells two faults apart: a node that is not an integer is an invalid type, an integer outside 0
// to 255 an invalid value.
Mapped<std::uint8_t> read_u8(const toml::node& node) {
  const auto* integer = node.as_integer();
  if (integer == nullptr) return std::unexpected(invalid_type(node, "u8"));
  const std::int64_t value = integer->get();
  // TOML integers are signed 64-bit values, so the range is checked before the cast; without this,
  // 256 would silently become 0.
  if (value < 0 || value > 255) {
    return std::unexpected(
        Fault{node.source().begin, "invalid value: " + describe(node) + ", expected u8"});
  }
  return static_cast<std::uint8_t>(value);
}

// Where to report a key missing from `table`: the table's own start, or its key's start when the
// table carries no position.
toml::source_position table_position(const toml::table& table, const toml::key& key) {
  const auto position = table.source().begin;
  return position ? position : key.source().begin;
}

// Reads [app], whose four keys are all required. Unknown keys are skipped, whatever their type.
Mapped<AppSection> read_app(const toml::key& key, const toml::node& node) {
  const auto* table = node.as_table();
  if (table == nullptr) return std::unexpected(invalid_type(node, "struct AppSection"));
  // An unset optional means that the key was not seen, so an empty text in the file still counts
  // as present.
  std::optional<std::uint8_t> phase;
  std::optional<std::string> locale, theme, level;
  for (const auto& [name, value] : in_document_order(*table)) {
    const std::string_view entry = name->str();
    if (entry == "phase") {
      auto read = read_u8(*value);
      if (!read) return std::unexpected(read.error());
      phase = *read;
      continue;
    }
    // Picks the variable that receives the text; null marks an unknown key.
    std::optional<std::string>* target = entry == "default_locale"  ? &locale
                                         : entry == "default_theme" ? &theme
                                         : entry == "log_level"     ? &level
                                                                    : nullptr;
    if (target == nullptr) continue;
    auto read = read_text(*value);
    if (!read) return std::unexpected(read.error());
    *target = std::move(*read);
  }
  // Missing keys are looked for only after all entries have been read, and in this fixed order: if
  // `phase` and `log_level` are both absent, `phase` is reported.
  const auto position = table_position(*table, key);
  if (!phase) return std::unexpected(missing_field(position, "phase"));
  if (!locale) return std::unexpected(missing_field(position, "default_locale"));
  if (!theme) return std::unexpected(missing_field(position, "default_theme"));
  if (!level) return std::unexpected(missing_field(position, "log_level"));
  return AppSection{*phase, std::move(*locale), std::move(*theme), std::move(*level)};
}

// Reads the text keys of a section whose keys all default to empty texts
// (`channel` of [update] is given its own default by the caller).
Mapped<std::vector<std::optional<std::string>>> read_text_section(
    const toml::node& node, std::string_view expected,
    std::initializer_list<std::string_view> keys) {
  // The result has one slot per entry of `keys`, in that order and not in document order; a slot
  // stays unset when its key is absent.
  const auto* table = node.as_table();
  if (table == nullptr) return std::unexpected(invalid_type(node, expected));
  std::vector<std::optional<std::string>> values(keys.size());
  for (const auto& [name, value] : in_document_order(*table)) {
    const auto found = std::find(keys.begin(), keys.end(), name->str());
    if (found == keys.end()) continue;
    auto read = read_text(*value);
    if (!read) return std::unexpected(read.error());
    // The distance from the start of `keys` is the slot: for [network], `api_url` goes to slot 1
    // even if it comes first in the file.
    values[static_cast<std::size_t>(found - keys.begin())] = std::move(*read);
  }
  return values;
}

Mapped<NetworkSection> read_network(const toml::node& node) {
  auto values =
      read_text_section(node, "struct NetworkSection", {"signaling_url", "api_url", "relay_url"});
  if (!values) return std::unexpected(values.error());
  auto& v = *values;
  // The indexes follow the key list passed above, so a change in one order needs the same change
  // in the other.
  return NetworkSection{v[0].value_or(""), v[1].value_or(""), v[2].value_or("")};
}

Mapped<UpdateSection> read_update(const toml::node& node) {
  auto values = read_text_section(node, "struct UpdateSection",
                                  {"manifest_url", "channel", "public_key_hex"});
  if (!values) return std::unexpected(values.error());
  auto& v = *values;
  // `stable` stands in only for an absent `channel`; an explicit empty text is kept.
  return UpdateSection{v[0].value_or(""), v[1].value_or("stable"), v[2].value_or("")};
}

// Only [app] is required. Without [network] or [update], that part of `config` keeps the values
// AppConfig starts with, and other top-level entries are skipped.
Mapped<AppConfig> read_root(const toml::table& root) {
  std::optional<AppSection> app;
  AppConfig config;
  for (const auto& [name, value] : in_document_order(root)) {
    const std::string_view entry = name->str();
    if (entry == "app") {
      auto read = read_app(*name, *value);
      if (!read) return std::unexpected(read.error());
      app = std::move(*read);
    } else if (entry == "network") {
      auto read = read_network(*value);
      if (!read) return std::unexpected(read.error());
      config.network = std::move(*read);
    } else if (entry == "update") {
      auto read = read_update(*value);
      if (!read) return std::unexpected(read.error());
      config.update = std::move(*read);
    }
  }
  // No table exists to point at, so the fault is placed at the start of the document.
  if (!app) return std::unexpected(missing_field({1, 1}, "app"));
  config.app = std::move(*app);
  return config;
}

}  // namespace

// Syntax faults from the TOML library and mapping faults from read_root are both framed with the
// source text and returned as config errors, so callers handle one kind of error.
std::expected<AppConfig, CoreError> parse_config(std::string_view text) {
  toml::table root;
  // The library reports a syntax fault by throwing; it is caught here and returned as a value.
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    const auto position = error.source().begin;
    return std::unexpected(CoreError::config(
        detail::frame_toml_fault(text, position.line, position.column, error.description())));
  }
  auto config = read_root(root);
  if (!config) {
    const auto& fault = config.error();
    return std::unexpected(CoreError::config(
        detail::frame_toml_fault(text, fault.position.line, fault.position.column, fault.message)));
  }
  // Only the value is moved out, because the inner result carries a Fault as its error type and
  // this method returns a CoreError.
  return std::move(*config);
}

// Only a failed source choice needs wrapping; an error from parse_config is already a CoreError
// and is passed on as it is.
std::expected<LoadedConfig, CoreError> load_config(
    const std::optional<std::filesystem::path>& path) {
  auto source = detail::choose_config_source(path, default_config_text(), kEmbeddedConfigLabel);
  if (!source) return std::unexpected(CoreError::config(describe(source.error())));
  auto config = parse_config(source->text);
  if (!config) return std::unexpected(std::move(config.error()));
  return LoadedConfig{std::move(*config), std::move(source->label)};
}

}  // namespace ty::core
