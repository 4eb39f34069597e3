/*
 * Turns JSON command arguments into permissions, mouse and keyboard events and text lists, or into
 * an error text that says what did not fit. Records are driven by field tables: a reader checks
 * that the value is an object or an array, read_tag finds an event's variant, read_fields fills
 * one slot for each table entry, and the reader builds the result from the slots by index. The
 * order of the tables and of the type names is therefore part of the logic. Two helpers at the end
 * cut and encode UTF-8 text.
 */
#include "ty/desktop/app/arg_readers.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <variant>

#include "ty/core/text.hpp"

namespace ty::desktop::app {

namespace json = ty::core::json;
using input_control::KeyboardEvent;
using input_control::MouseEvent;

namespace {

// Decides which alternative of FieldValue read_field produces: bool, std::string, float or
// std::int32_t.
enum class Kind { Boolean, Text, F32, I32 };

// One entry of a record's table. Its position is both its place in the array form and its slot in
// read_fields' result. Required entries come first in a table, because an array can leave out only
// trailing elements and only their number is checked.
struct Field {
  std::string_view name;
  Kind kind;
  bool required;
};

using FieldValue = std::variant<std::monostate, bool, std::string, float, std::int32_t>;

std::string field_error(std::string_view name, const std::string& reason) {
  return "field `" + std::string(name) + "`: " + reason;
}

std::expected<FieldValue, std::string> read_field(const Field& field, const json::Value& value) {
  switch (field.kind) {
    case Kind::Boolean: {
      auto read = value.as<bool>();
      if (!read) return std::unexpected(field_error(field.name, describe(read.error())));
      return FieldValue{*read};
    }
    case Kind::Text: {
      auto read = value.as<std::string>();
      if (!read) return std::unexpected(field_error(field.name, describe(read.error())));
      return FieldValue{std::move(*read)};
    }
    case Kind::F32: {
      auto read = value.read_double("f32");
      if (!read) return std::unexpected(field_error(field.name, describe(read.error())));
      // Numbers beyond the float range become infinities rather than
      // undefined conversions; clamping happens when the event is sent.
      const double d = *read;
      constexpr double kMax = std::numeric_limits<float>::max();
      // For example 1e39 is above the largest float, about 3.4e38, and becomes infinity.
      if (d > kMax) return FieldValue{std::numeric_limits<float>::infinity()};
      if (d < -kMax) return FieldValue{-std::numeric_limits<float>::infinity()};
      return FieldValue{static_cast<float>(d)};
    }
    case Kind::I32: {
      auto read = value.as<std::int32_t>();
      if (!read) return std::unexpected(field_error(field.name, describe(read.error())));
      return FieldValue{*read};
    }
  }
  // Reached only by a Kind outside the enum.
  return std::unexpected(field_error(field.name, "unsupported field"));
}

// The values of a record's fields, by the shared rules. `values` given as an
// array start at `first_item` (after an event's type text).
std::expected<std::vector<FieldValue>, std::string> read_fields(const json::Value& value,
                                                                std::string_view record_name,
                                                                std::span<const Field> fields,
                                                                std::size_t first_item,
                                                                std::string_view skipped_key) {
  // Every slot starts as std::monostate, which stands for a field that was not given.
  std::vector<FieldValue> out(fields.size());
  if (value.kind() == json::Kind::Array) {
    const auto& items = value.items();
    // The array must hold at least `first_item` elements or this subtraction wraps. For events
    // read_tag has already refused an empty array; permissions start at 0.
    const std::size_t given = items.size() - first_item;
    const std::size_t required = static_cast<std::size_t>(
        std::count_if(fields.begin(), fields.end(), [](const Field& f) { return f.required; }));
    // A key event has 1 required field of 6 and its type in front, so 2 to 7 elements are
    // accepted; a wheel event needs exactly 4. The numbers in the message count the type as well.
    if (given < required || given > fields.size()) {
      return std::unexpected("invalid length " + std::to_string(items.size()) + ", expected " +
                             std::string(record_name) + " with " +
                             std::to_string(required + first_item) + " to " +
                             std::to_string(fields.size() + first_item) + " elements" +
                             json::position_suffix(value.position()));
    }
    for (std::size_t i = 0; i < given; ++i) {
      // Optional means only that a field may be left out: one that is given but cannot be read
      // fails the whole record, here and in the object form.
      auto read = read_field(fields[i], items[first_item + i]);
      if (!read) return std::unexpected(std::move(read.error()));
      out[i] = std::move(*read);
    }
    return out;
  }

  // Object: visit the keys in ascending byte order.
  std::vector<const json::Member*> members;
  members.reserve(value.members().size());
  for (const auto& member : value.members()) members.push_back(&member);
  // With several unreadable fields, the error returned is that of the smallest key, whatever their
  // order in the text.
  std::sort(members.begin(), members.end(),
            [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  for (const json::Member* member : members) {
    if (member->key == skipped_key) continue;
    // A key that matches no table entry is ignored, so extra members are not an error.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != member->key) continue;
      auto read = read_field(fields[i], member->value);
      if (!read) return std::unexpected(std::move(read.error()));
      out[i] = std::move(*read);
    }
  }
  // Runs after all members are read, so an unreadable value is reported before an absent field.
  // Absent fields are reported in table order, one at a time.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && std::holds_alternative<std::monostate>(out[i])) {
      return std::unexpected("missing field `" + std::string(fields[i].name) + "`" +
                             json::position_suffix(value.position()));
    }
  }
  return out;
}

std::string wrong_container(const json::Value& value, std::string_view record_name) {
  return describe(value.invalid_type(record_name));
}

// Checked before read_tag and read_fields, which treat whatever is not an array as an object.
bool is_container(const json::Value& value) {
  return value.kind() == json::Kind::Object || value.kind() == json::Kind::Array;
}

// The `type` text of an event and the index of its variant.
template <std::size_t N>
std::expected<std::size_t, std::string> read_tag(const json::Value& value,
                                                 std::string_view record_name,
                                                 const std::array<std::string_view, N>& tags) {
  const json::Value* tag = nullptr;
  if (value.kind() == json::Kind::Array) {
    if (value.items().empty()) {
      return std::unexpected("invalid length 0, expected " + std::string(record_name) +
                             " starting with its `type`" + json::position_suffix(value.position()));
    }
    tag = &value.items().front();
  } else {
    // The loop does not stop at a match, so the last of several `type` members would count.
    for (const auto& member : value.members()) {
      if (member.key == "type") tag = &member.value;
    }
    if (tag == nullptr) {
      return std::unexpected("missing field `type`" + json::position_suffix(value.position()));
    }
  }
  if (tag->kind() != json::Kind::String) {
    return std::unexpected(field_error("type", describe(tag->invalid_type("a string"))));
  }
  // The match is exact, including case. The index returned is what the readers choose their table
  // and event by.
  for (std::size_t i = 0; i < N; ++i) {
    if (tag->text() == tags[i]) return i;
  }
  std::string message = "unknown variant `" + tag->text() + "` of `type`, expected one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) message.append(", ");
    message.append("`").append(tags[i]).append("`");
  }
  return std::unexpected(message + json::position_suffix(tag->position()));
}

// Indexes 0 to 4 carry only a point, 5 is the wheel and 6 the drag; read_mouse_event relies on
// these numbers.
constexpr std::array<std::string_view, 7> kMouseTypes = {
    "move", "leftClick", "rightClick", "doubleClick", "middleClick", "wheel", "drag"};
// Index 2 has its own table in read_keyboard_event; 0 and 1 share kKeyFields.
constexpr std::array<std::string_view, 3> kKeyboardTypes = {"keyDown", "keyUp", "text"};

constexpr Field kPointFields[] = {{"x", Kind::F32, true}, {"y", Kind::F32, true}};
constexpr Field kWheelFields[] = {
    {"x", Kind::F32, true}, {"y", Kind::F32, true}, {"delta", Kind::I32, true}};
constexpr Field kDragFields[] = {
    {"x", Kind::F32, true}, {"y", Kind::F32, true}, {"down", Kind::Boolean, true}};
// key_event reads these by position, so a change of order here has to be made there too.
constexpr Field kKeyFields[] = {{"code", Kind::Text, true},      {"key", Kind::Text, false},
                                {"ctrl", Kind::Boolean, false},  {"alt", Kind::Boolean, false},
                                {"shift", Kind::Boolean, false}, {"meta", Kind::Boolean, false}};
constexpr Field kTextFields[] = {{"text", Kind::Text, true}};

// T has to be exactly one of FieldValue's alternatives, hence fallbacks such as 0.0f and
// std::int32_t{0}; a double would not compile.
template <class T>
T get_or(const FieldValue& value, T fallback) {
  if (const T* held = std::get_if<T>(&value)) return *held;
  return fallback;
}

// Serves the five variants that hold only x and y. Both are required, so the fallbacks do not come
// into play after a successful read_fields.
template <class Point>
MouseEvent point_event(const std::vector<FieldValue>& v) {
  Point point;
  point.x = get_or(v[0], 0.0f);
  point.y = get_or(v[1], 0.0f);
  return MouseEvent{point};
}

template <class Key>
KeyboardEvent key_event(std::vector<FieldValue> v) {
  Key key;
  // std::get throws on an empty slot, but `code` is required and read_fields has already failed
  // without it. The other slots may be empty: an absent `key` becomes an empty string, an absent
  // modifier false.
  key.code = std::get<std::string>(std::move(v[0]));
  key.key = get_or(v[1], std::string());
  key.ctrl = get_or(v[2], false);
  key.alt = get_or(v[3], false);
  key.shift = get_or(v[4], false);
  key.meta = get_or(v[5], false);
  return KeyboardEvent{std::move(key)};
}

}  // namespace

std::expected<ty::protocol::Permissions, std::string> read_permissions(const json::Value& value) {
  static constexpr std::string_view kName = "struct Permissions";
  if (!is_container(value)) return std::unexpected(wrong_container(value, kName));
  // Has to keep the order of kPermissionFields, since the loop below pairs the two by index; a
  // swapped entry would set another permission. As an array the record takes 5 to 7 elements.
  static constexpr Field kFields[] = {
      {"screen", Kind::Boolean, true},    {"mouse", Kind::Boolean, true},
      {"keyboard", Kind::Boolean, true},  {"files", Kind::Boolean, true},
      {"clipboard", Kind::Boolean, true}, {"chat", Kind::Boolean, false},
      {"admin", Kind::Boolean, false}};
  auto values = read_fields(value, kName, kFields, 0, {});
  if (!values) return std::unexpected(std::move(values.error()));
  ty::protocol::Permissions out;
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    // Only `chat` and `admin` can be absent here, and they then read as not granted.
    out.*ty::protocol::kPermissionFields[i].member = get_or((*values)[i], false);
  }
  return out;
}

// Accepts an object with a `type` member or an array that starts with the type. For example
// ["wheel", 0.5, 0.25, -1] gives variant 5, then three slots read from element 1 on: x 0.5, y
// 0.25, delta -1. Coordinates are not checked against a range here.
std::expected<MouseEvent, std::string> read_mouse_event(const json::Value& value) {
  static constexpr std::string_view kName = "enum MouseEvent";
  if (!is_container(value)) return std::unexpected(wrong_container(value, kName));
  auto variant = read_tag(value, kName, kMouseTypes);
  if (!variant) return std::unexpected(std::move(variant.error()));
  std::span<const Field> fields = kPointFields;
  if (*variant == 5) fields = kWheelFields;
  if (*variant == 6) fields = kDragFields;
  auto v = read_fields(value, kName, fields, 1, "type");
  if (!v) return std::unexpected(std::move(v.error()));
  switch (*variant) {
    case 0:
      return point_event<MouseEvent::Move>(*v);
    case 1:
      return point_event<MouseEvent::LeftClick>(*v);
    case 2:
      return point_event<MouseEvent::RightClick>(*v);
    case 3:
      return point_event<MouseEvent::DoubleClick>(*v);
    case 4:
      return point_event<MouseEvent::MiddleClick>(*v);
    case 5:
      return MouseEvent{MouseEvent::Wheel{get_or((*v)[0], 0.0f), get_or((*v)[1], 0.0f),
                                          get_or((*v)[2], std::int32_t{0})}};
    // Stands for index 6, the drag. A type added to kMouseTypes needs its own case and table, or
    // it would end up here.
    default:
      return MouseEvent{
          MouseEvent::Drag{get_or((*v)[0], 0.0f), get_or((*v)[1], 0.0f), get_or((*v)[2], false)}};
  }
}

std::expected<KeyboardEvent, std::string> read_keyboard_event(const json::Value& value) {
  static constexpr std::string_view kName = "enum KeyboardEvent";
  if (!is_container(value)) return std::unexpected(wrong_container(value, kName));
  auto variant = read_tag(value, kName, kKeyboardTypes);
  if (!variant) return std::unexpected(std::move(variant.error()));
  // A text event holds only its text, while both key events share one table and differ only in the
  // type built below.
  std::span<const Field> fields =
      *variant == 2 ? std::span<const Field>(kTextFields) : std::span<const Field>(kKeyFields);
  auto v = read_fields(value, kName, fields, 1, "type");
  if (!v) return std::unexpected(std::move(v.error()));
  switch (*variant) {
    case 0:
      return key_event<KeyboardEvent::KeyDown>(std::move(*v));
    case 1:
      return key_event<KeyboardEvent::KeyUp>(std::move(*v));
    default:
      return KeyboardEvent{KeyboardEvent::Text{std::get<std::string>(std::move((*v)[0]))}};
  }
}

// All or nothing: the first element that is not a string ends the read, and the error names its
// index, counted from 0.
std::expected<std::vector<std::string>, std::string> read_text_list(const json::Value& value) {
  if (value.kind() != json::Kind::Array) {
    return std::unexpected(describe(value.invalid_type("a sequence of strings")));
  }
  std::vector<std::string> out;
  out.reserve(value.items().size());
  for (std::size_t i = 0; i < value.items().size(); ++i) {
    auto text = value.items()[i].as<std::string>();
    if (!text)
      return std::unexpected("element " + std::to_string(i) + ": " + describe(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

// The first `limit` characters of `text`, cut between characters and not inside one; a shorter
// text comes back whole. For example "éa" with limit 1 gives the two bytes of "é".
std::string collect_chars(std::string_view text, std::size_t limit) {
  std::size_t offset = 0;
  for (std::size_t count = 0; count < limit && offset < text.size(); ++count) {
    const core::Utf8Char ch = core::decode_utf8_char(text, offset);
    // A length of 0 still advances by one byte, so the loop moves on; that byte counts as a
    // character and is copied unchanged.
    offset += ch.length == 0 ? 1 : ch.length;
  }
  return std::string(text.substr(0, offset));
}

// Encodes code points as UTF-8, in one to four bytes each. For example U+0131 takes the two-byte
// branch: 0x131 >> 6 is 4, giving 0xC4, and the low six bits 0x31 give 0xB1.
std::string chars_to_string(const std::u32string& chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) {
    // Surrogates and values above U+10FFFF have no UTF-8 form, so each becomes the replacement
    // character U+FFFD, which takes three bytes.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace ty::desktop::app
