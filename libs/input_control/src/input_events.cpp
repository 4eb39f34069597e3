/*
 * Converts mouse and keyboard events to and from byte packets: a four-byte ASCII tag followed
 * directly by one JSON object. Encoding first clamps mouse coordinates or sanitizes the keyboard
 * event, then writes JSON and puts the tag in front. Parsing checks the tag, reads the JSON into
 * the variant its "type" field selects, and applies the same clamping or sanitizing again, so both
 * directions enforce the same limits. The JSON readers and writers can also be called on their
 * own, and then those limits are not applied. No state is kept between calls; tag tables, name
 * tables and switch cases are tied together by variant index.
 */
#include "ty/input_control/input_events.hpp"

#include <array>
#include <limits>
#include <type_traits>

#include "json_writing.hpp"
#include "ty/core/text.hpp"

namespace ty::input_control {
namespace json = ty::core::json;
namespace {

constexpr std::string_view kMouseTag = "TYM1";
constexpr std::string_view kKeyboardTag = "TYK1";
constexpr std::size_t kKeyCodeMaxBytes = 32;
// This limit and the next count UTF-8 characters, not bytes: 8 characters of up to four bytes each
// can take 32 bytes.
constexpr std::size_t kKeyMaxChars = 8;
constexpr std::size_t kTextMaxChars = 32;

// ---- names ----------------------------------------------------------------

constexpr std::array<std::string_view, 7> kMouseTags = {
    "move", "leftClick", "rightClick", "doubleClick", "middleClick", "wheel", "drag"};
// Order matters: the writer indexes this table with the event's variant index, and the reader
// turns a matching position into a switch case, so a reordered or inserted tag must be matched in
// KeyboardEvent's variant and in keyboard_event_from_value.
constexpr std::array<std::string_view, 3> kKeyboardTags = {"keyDown", "keyUp", "text"};

// How the reader names each variant in its errors, by variant index.
constexpr std::array<std::string_view, 7> kMouseVariantNames = {
    "struct variant MouseEvent::Move",        "struct variant MouseEvent::LeftClick",
    "struct variant MouseEvent::RightClick",  "struct variant MouseEvent::DoubleClick",
    "struct variant MouseEvent::MiddleClick", "struct variant MouseEvent::Wheel",
    "struct variant MouseEvent::Drag"};
constexpr std::array<std::string_view, 3> kKeyboardVariantNames = {
    "struct variant KeyboardEvent::KeyDown", "struct variant KeyboardEvent::KeyUp",
    "struct variant KeyboardEvent::Text"};

std::string_view bytes_view(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Lays out tag and JSON back to back with no length field or terminator; the parsers take
// everything after the tag as the body, so the packet boundary must come from the caller.
Bytes tagged_message(std::string_view tag, const std::string& json_text) {
  Bytes message;
  message.reserve(tag.size() + json_text.size());
  message.insert(message.end(), tag.begin(), tag.end());
  message.insert(message.end(), json_text.begin(), json_text.end());
  return message;
}

// ---- writer ---------------------------------------------------------------

void append_key(std::string& out, std::string_view name) {
  out.push_back('"');
  out.append(name);
  out.append("\":");
}

void append_bool(std::string& out, std::string_view name, bool value) {
  out.push_back(',');
  append_key(out, name);
  out.append(value ? "true" : "false");
}

// On false, out already holds part of the field, such as the x key without a number when x is NaN,
// so callers must drop the whole string.
bool append_point(std::string& out, float x, float y) {
  out.push_back(',');
  append_key(out, "x");
  if (!detail::append_json_float(out, x)) return false;
  out.push_back(',');
  append_key(out, "y");
  return detail::append_json_float(out, y);
}

template <class Key>
bool append_key_fields(std::string& out, const Key& event) {
  out.push_back(',');
  append_key(out, "code");
  if (!detail::append_json_string(out, event.code)) return false;
  out.push_back(',');
  append_key(out, "key");
  if (!detail::append_json_string(out, event.key)) return false;
  append_bool(out, "ctrl", event.ctrl);
  append_bool(out, "alt", event.alt);
  append_bool(out, "shift", event.shift);
  append_bool(out, "meta", event.meta);
  return true;
}

// Leaves the object open: the caller appends fields, each led by a comma, and then the closing
// brace. The reserve is only a size hint; longer events grow the string.
void begin_object(std::string& out, std::string_view tag) {
  out.reserve(128);
  out.append("{\"type\":\"");
  out.append(tag);
  out.push_back('"');
}

// ---- reader ---------------------------------------------------------------

// The object and its "type" tag, checked against the record's tag values.
struct TaggedObject {
  json::ObjectReader object;
  std::size_t variant;
};

// Checks in order that the value is an object, that it has "type", that the tag is a string, and
// that it is a known name; the first failure decides the message. These errors carry no variant
// name, since none is known yet.
template <std::size_t N>
std::expected<TaggedObject, std::string> read_tag(const json::Value& value,
                                                  std::string_view enum_name,
                                                  const std::array<std::string_view, N>& tags) {
  auto object = value.object("internally tagged enum " + std::string(enum_name));
  if (!object) return std::unexpected(describe(object.error()));
  const json::Value* tag = object->find("type");
  if (tag == nullptr) return std::unexpected(describe(object->missing_field("type")));
  if (tag->kind() != json::Kind::String)
    return std::unexpected(describe(tag->invalid_type("variant identifier")));
  for (std::size_t i = 0; i < N; ++i) {
    if (tag->text() == tags[i]) return TaggedObject{*object, i};
  }
  std::string message = "unknown variant `" + tag->text() + "`, expected one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) message.append(", ");
    message.append("`").append(tags[i]).append("`");
  }
  return std::unexpected(message + json::position_suffix(tag->position()));
}

// Adds the variant's description to a field error.
std::string in_variant(std::string error, std::string_view variant) {
  return error + " in " + std::string(variant);
}

// A JSON number as the nearest 32-bit float; numbers beyond the float range
// become infinities, which clamping turns into 0 or 1.
std::expected<float, std::string> read_point(const json::ObjectReader& object,
                                             std::string_view name) {
  auto value = object.required<double>(name);
  if (!value) return std::unexpected(describe(value.error()));
  const double d = *value;
  // Converting a double outside the float range is undefined behaviour, so both ends are tested
  // before the cast: 1e300 becomes infinity and later clamps to 1, while -1e300 clamps to 0.
  if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// Reads x and y for every mouse variant, plus delta for Wheel or down for Drag. The first bad
// field ends the read, so a wheel event lacking both y and delta reports y.
template <class T>
std::expected<T, std::string> read_mouse_variant(const json::ObjectReader& object) {
  constexpr std::size_t index = MouseEvent::Variant(T{}).index();
  const std::string_view variant = kMouseVariantNames[index];
  T event;
  auto x = read_point(object, "x");
  if (!x) return std::unexpected(in_variant(x.error(), variant));
  auto y = read_point(object, "y");
  if (!y) return std::unexpected(in_variant(y.error(), variant));
  event.x = *x;
  event.y = *y;
  if constexpr (std::is_same_v<T, MouseEvent::Wheel>) {
    auto delta = object.required<std::int32_t>("delta");
    if (!delta) return std::unexpected(in_variant(describe(delta.error()), variant));
    event.delta = *delta;
  } else if constexpr (std::is_same_v<T, MouseEvent::Drag>) {
    auto down = object.required<bool>("down");
    if (!down) return std::unexpected(in_variant(describe(down.error()), variant));
    event.down = *down;
  }
  return event;
}

// The code is required, while key and the four modifier flags may be left out and then become an
// empty string and false. Reading an optional field can still fail, and that error ends the read
// like the others.
template <class T>
std::expected<T, std::string> read_key_variant(const json::ObjectReader& object,
                                               std::string_view variant) {
  T event;
  auto code = object.required<std::string>("code");
  if (!code) return std::unexpected(in_variant(describe(code.error()), variant));
  event.code = std::move(*code);
  auto key = object.optional<std::string>("key");
  if (!key) return std::unexpected(in_variant(describe(key.error()), variant));
  event.key = key->value_or(std::string());
  const std::pair<std::string_view, bool T::*> flags[] = {
      {"ctrl", &T::ctrl}, {"alt", &T::alt}, {"shift", &T::shift}, {"meta", &T::meta}};
  for (const auto& [name, member] : flags) {
    auto flag = object.optional<bool>(name);
    if (!flag) return std::unexpected(in_variant(describe(flag.error()), variant));
    event.*member = flag->value_or(false);
  }
  return event;
}

template <class T>
MouseEvent clamped(T event) {
  event.x = clamp_point(event.x);
  event.y = clamp_point(event.y);
  return MouseEvent{event};
}

template <class T, class E>
std::expected<MouseEvent, std::string> as_mouse(std::expected<T, E> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  return MouseEvent{*read};
}

template <class T, class E>
std::expected<KeyboardEvent, std::string> as_keyboard(std::expected<T, E> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  return KeyboardEvent{std::move(*read)};
}

// The first `limit` characters; bytes that continue a UTF-8 sequence never
// start a character, so a cut never splits one.
std::string first_chars(std::string_view text, std::size_t limit) {
  // Counts lead bytes only. With limit 1, "aé" counts "a", then meets the first byte of "é" with
  // count already 1 and returns "a". Text with no more than limit characters is returned whole.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == limit) return std::string(text.substr(0, i));
    ++count;
  }
  return std::string(text);
}

}  // namespace

// Brings a coordinate into 0 to 1. NaN fails both comparisons and comes back as NaN, which later
// steps have to handle: the JSON writer refuses it, and plan_move turns it into pixel offset 0.
float clamp_point(float value) {
  if (value < 0.0f) return 0.0f;
  if (value > 1.0f) return 1.0f;
  return value;
}

// A wheel event at 0.5, 0.25 with delta -120 becomes
// {"type":"wheel","x":0.5,"y":0.25,"delta":-120}. Returns nothing when a coordinate is NaN or
// infinite; coordinates are not clamped here.
std::optional<std::string> write_mouse_event_json(const MouseEvent& event) {
  const std::string_view tag = kMouseTags[event.value.index()];
  return std::visit(
      [tag](const auto& variant) -> std::optional<std::string> {
        using T = std::decay_t<decltype(variant)>;
        std::string out;
        begin_object(out, tag);
        if (!append_point(out, variant.x, variant.y)) return std::nullopt;
        if constexpr (std::is_same_v<T, MouseEvent::Wheel>) {
          out.push_back(',');
          append_key(out, "delta");
          out.append(std::to_string(variant.delta));
        } else if constexpr (std::is_same_v<T, MouseEvent::Drag>) {
          append_bool(out, "down", variant.down);
        }
        out.push_back('}');
        return out;
      },
      event.value);
}

// Text events carry only their text; key events carry code, key and four flags. Returns nothing
// when a string is not valid UTF-8, and the partly built object is dropped.
std::optional<std::string> write_keyboard_event_json(const KeyboardEvent& event) {
  std::string out;
  begin_object(out, kKeyboardTags[event.value.index()]);
  bool ok = std::visit(
      [&out](const auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, KeyboardEvent::Text>) {
          out.push_back(',');
          append_key(out, "text");
          if (!detail::append_json_string(out, variant.text)) return false;
        } else {
          if (!append_key_fields(out, variant)) return false;
        }
        out.push_back('}');
        return true;
      },
      event.value);
  if (!ok) return std::nullopt;
  return out;
}

std::expected<MouseEvent, std::string> mouse_event_from_value(const json::Value& value) {
  auto tagged = read_tag(value, "MouseEvent", kMouseTags);
  if (!tagged) return std::unexpected(tagged.error());
  const json::ObjectReader& object = tagged->object;
  switch (tagged->variant) {
    case 0:
      return as_mouse(read_mouse_variant<MouseEvent::Move>(object));
    case 1:
      return as_mouse(read_mouse_variant<MouseEvent::LeftClick>(object));
    case 2:
      return as_mouse(read_mouse_variant<MouseEvent::RightClick>(object));
    case 3:
      return as_mouse(read_mouse_variant<MouseEvent::DoubleClick>(object));
    case 4:
      return as_mouse(read_mouse_variant<MouseEvent::MiddleClick>(object));
    case 5:
      return as_mouse(read_mouse_variant<MouseEvent::Wheel>(object));
    // Only index 6, "drag", gets here, since read_tag returns no position beyond the last tag; a
    // new tag would need its own case.
    default:
      return as_mouse(read_mouse_variant<MouseEvent::Drag>(object));
  }
}

std::expected<KeyboardEvent, std::string> keyboard_event_from_value(const json::Value& value) {
  auto tagged = read_tag(value, "KeyboardEvent", kKeyboardTags);
  if (!tagged) return std::unexpected(tagged.error());
  const json::ObjectReader& object = tagged->object;
  const std::string_view variant = kKeyboardVariantNames[tagged->variant];
  switch (tagged->variant) {
    case 0:
      return as_keyboard(read_key_variant<KeyboardEvent::KeyDown>(object, variant));
    case 1:
      return as_keyboard(read_key_variant<KeyboardEvent::KeyUp>(object, variant));
    default: {
      auto text = object.required<std::string>("text");
      if (!text) return std::unexpected(in_variant(describe(text.error()), variant));
      return KeyboardEvent{KeyboardEvent::Text{std::move(*text)}};
    }
  }
}

std::expected<MouseEvent, std::string> read_mouse_event_json(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected(describe(root.error()));
  return mouse_event_from_value(*root);
}

std::expected<KeyboardEvent, std::string> read_keyboard_event_json(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected(describe(root.error()));
  return keyboard_event_from_value(*root);
}

std::optional<std::string> validate_key_code(std::string_view code) {
  const std::string_view trimmed = core::trim_white_space(code);
  if (trimmed.empty() || trimmed.size() > kKeyCodeMaxBytes) return std::nullopt;
  for (char c : trimmed) {
    // Written as ranges because std::isalnum depends on the locale and is undefined for negative
    // char values, which UTF-8 bytes can be.
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!allowed) return std::nullopt;
  }
  return std::string(trimmed);
}

// Text is cut to 32 characters and refused only when empty. Key events are refused when the code
// fails validation, while a long key is merely cut to 8 characters and an empty one is kept. A
// code that passes here may still be unknown to the key table, which plan_keyboard reports later.
std::optional<KeyboardEvent> sanitize_keyboard_event(const KeyboardEvent& event) {
  return std::visit(
      [](const auto& variant) -> std::optional<KeyboardEvent> {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, KeyboardEvent::Text>) {
          std::string text = first_chars(variant.text, kTextMaxChars);
          if (text.empty()) return std::nullopt;
          return KeyboardEvent{KeyboardEvent::Text{std::move(text)}};
        } else {
          auto code = validate_key_code(variant.code);
          if (!code) return std::nullopt;
          T clean = variant;
          clean.code = std::move(*code);
          clean.key = first_chars(variant.key, kKeyMaxChars);
          return KeyboardEvent{std::move(clean)};
        }
      },
      event.value);
}

std::string_view input_packet_error_text(InputPacketError error) {
  switch (error) {
    case InputPacketError::MouseNotWritable:
      return "mouse json";
    case InputPacketError::MouseTagMissing:
      return "mouse başlığı yok";
    case InputPacketError::MouseBodyBroken:
      return "mouse gövdesi bozuk";
    case InputPacketError::KeyboardInvalid:
      return "klavye olayı geçersiz";
    case InputPacketError::KeyboardNotWritable:
      return "keyboard json";
    case InputPacketError::KeyboardTagMissing:
      return "keyboard başlığı yok";
    case InputPacketError::KeyboardBodyBroken:
      return "keyboard gövdesi bozuk";
    case InputPacketError::KeyboardBodyInvalid:
      return "keyboard gövdesi geçersiz";
  }
  // Reached only by a value outside the enum; having no default case lets the compiler warn when
  // an enumerator is added.
  return "keyboard gövdesi bozuk";
}

std::expected<Bytes, InputPacketError> encode_mouse_packet(const MouseEvent& event) {
  // Clamping turns both 1.5 and infinity into 1, so the writer fails only on NaN, reported as
  // MouseNotWritable.
  const MouseEvent copy = std::visit([](const auto& v) { return clamped(v); }, event.value);
  auto text = write_mouse_event_json(copy);
  if (!text) return std::unexpected(InputPacketError::MouseNotWritable);
  return tagged_message(kMouseTag, *text);
}

std::expected<MouseEvent, InputPacketError> parse_mouse_packet(
    std::span<const std::uint8_t> message) {
  const std::string_view bytes = bytes_view(message);
  // The + 1 demands at least one body byte, so a bare "TYM1" counts as a missing tag, not a broken
  // body.
  if (bytes.size() < kMouseTag.size() + 1 || !bytes.starts_with(kMouseTag)) {
    return std::unexpected(InputPacketError::MouseTagMissing);
  }
  auto event = read_mouse_event_json(bytes.substr(kMouseTag.size()));
  if (!event) return std::unexpected(InputPacketError::MouseBodyBroken);
  return std::visit([](const auto& v) { return clamped(v); }, event->value);
}

// Empty text or a bad code gives KeyboardInvalid before anything is written, while text or a key
// that is not valid UTF-8 passes sanitizing and fails in the writer as KeyboardNotWritable.
std::expected<Bytes, InputPacketError> encode_keyboard_packet(const KeyboardEvent& event) {
  auto clean = sanitize_keyboard_event(event);
  if (!clean) return std::unexpected(InputPacketError::KeyboardInvalid);
  auto text = write_keyboard_event_json(*clean);
  if (!text) return std::unexpected(InputPacketError::KeyboardNotWritable);
  return tagged_message(kKeyboardTag, *text);
}

std::expected<KeyboardEvent, InputPacketError> parse_keyboard_packet(
    std::span<const std::uint8_t> message) {
  const std::string_view bytes = bytes_view(message);
  if (bytes.size() < kKeyboardTag.size() + 1 || !bytes.starts_with(kKeyboardTag)) {
    return std::unexpected(InputPacketError::KeyboardTagMissing);
  }
  auto event = read_keyboard_event_json(bytes.substr(kKeyboardTag.size()));
  if (!event) return std::unexpected(InputPacketError::KeyboardBodyBroken);
  // Sanitizing again on receipt means the limits do not depend on the sender. JSON that reads well
  // but breaks the rules, such as a code of "Key-A", gives KeyboardBodyInvalid, distinct from
  // KeyboardBodyBroken.
  auto clean = sanitize_keyboard_event(*event);
  if (!clean) return std::unexpected(InputPacketError::KeyboardBodyInvalid);
  return std::move(*clean);
}

}  // namespace ty::input_control
