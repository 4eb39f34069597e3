#pragma once
// Remote mouse and keyboard events, their JSON form and the "TYM1"/"TYK1"
// session messages that carry them from the viewer to the client.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ty/core/strict_json.hpp"

namespace ty::input_control {

// x and y are fractions of the streamed monitor's width and height:
// 0 is the left (top) edge, 1 the right (bottom) edge.
struct MouseEvent {
  struct Move {
    float x = 0;
    float y = 0;
    friend bool operator==(const Move&, const Move&) = default;
  };
  struct LeftClick {
    float x = 0;
    float y = 0;
    friend bool operator==(const LeftClick&, const LeftClick&) = default;
  };
  struct RightClick {
    float x = 0;
    float y = 0;
    friend bool operator==(const RightClick&, const RightClick&) = default;
  };
  struct DoubleClick {
    float x = 0;
    float y = 0;
    friend bool operator==(const DoubleClick&, const DoubleClick&) = default;
  };
  struct MiddleClick {
    float x = 0;
    float y = 0;
    friend bool operator==(const MiddleClick&, const MiddleClick&) = default;
  };
  struct Wheel {
    float x = 0;
    float y = 0;
    std::int32_t delta = 0;  // wheel amount, 120 per notch, positive away from the user
    friend bool operator==(const Wheel&, const Wheel&) = default;
  };
  struct Drag {
    float x = 0;
    float y = 0;
    bool down = false;  // true presses and holds the left button, false releases it
    friend bool operator==(const Drag&, const Drag&) = default;
  };
  using Variant = std::variant<Move, LeftClick, RightClick, DoubleClick, MiddleClick, Wheel, Drag>;

  Variant value;

  friend bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

struct KeyboardEvent {
  struct KeyDown {
    std::string code;  // key name such as "KeyA" or "PageDown"; the only field injection uses
    std::string key;   // a second name of the key, carried as is
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool meta = false;
    friend bool operator==(const KeyDown&, const KeyDown&) = default;
  };
  struct KeyUp {
    std::string code;
    std::string key;
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool meta = false;
    friend bool operator==(const KeyUp&, const KeyUp&) = default;
  };
  struct Text {
    std::string text;  // UTF-8, 1 to 32 characters once sanitised
    friend bool operator==(const Text&, const Text&) = default;
  };
  using Variant = std::variant<KeyDown, KeyUp, Text>;

  Variant value;

  friend bool operator==(const KeyboardEvent&, const KeyboardEvent&) = default;
};

using Bytes = std::vector<std::uint8_t>;

// A value below 0 becomes 0, above 1 becomes 1; anything else is unchanged.
float clamp_point(float value);

// The compact JSON text of an event: "type" first, then the variant's fields.
// Fails on a value JSON cannot hold (a NaN or infinite point, invalid UTF-8).
[[nodiscard]] std::optional<std::string> write_mouse_event_json(const MouseEvent& event);
[[nodiscard]] std::optional<std::string> write_keyboard_event_json(const KeyboardEvent& event);

// Reads an event from a parsed JSON value (a command argument). The error
// names what was expected, for example "struct variant MouseEvent::Wheel".
[[nodiscard]] std::expected<MouseEvent, std::string> mouse_event_from_value(
    const core::json::Value& value);
[[nodiscard]] std::expected<KeyboardEvent, std::string> keyboard_event_from_value(
    const core::json::Value& value);

// Reads an event from JSON text: white space may surround the one object,
// nothing else may follow it, and no member may appear twice.
[[nodiscard]] std::expected<MouseEvent, std::string> read_mouse_event_json(std::string_view text);
[[nodiscard]] std::expected<KeyboardEvent, std::string> read_keyboard_event_json(
    std::string_view text);

// The trimmed code when it is 1 to 32 characters of A-Z, a-z, 0-9 and "_".
[[nodiscard]] std::optional<std::string> validate_key_code(std::string_view code);

// The cleaned copy of an event, or nothing when it cannot be injected.
[[nodiscard]] std::optional<KeyboardEvent> sanitize_keyboard_event(const KeyboardEvent& event);

// Why a mouse or keyboard message could not be written or read.
enum class InputPacketError : std::uint8_t {
  MouseNotWritable,     // "mouse json": a point JSON cannot hold
  MouseTagMissing,      // "mouse başlığı yok"
  MouseBodyBroken,      // "mouse gövdesi bozuk"
  KeyboardInvalid,      // "klavye olayı geçersiz": nothing left once sanitised
  KeyboardNotWritable,  // "keyboard json"
  KeyboardTagMissing,   // "keyboard başlığı yok"
  KeyboardBodyBroken,   // "keyboard gövdesi bozuk"
  KeyboardBodyInvalid,  // "keyboard gövdesi geçersiz": nothing left once sanitised
};

std::string_view input_packet_error_text(InputPacketError error);

// "TYM1" / "TYK1" followed by the event's JSON text.
[[nodiscard]] std::expected<Bytes, InputPacketError> encode_mouse_packet(const MouseEvent& event);
[[nodiscard]] std::expected<MouseEvent, InputPacketError> parse_mouse_packet(
    std::span<const std::uint8_t> message);
[[nodiscard]] std::expected<Bytes, InputPacketError> encode_keyboard_packet(
    const KeyboardEvent& event);
[[nodiscard]] std::expected<KeyboardEvent, InputPacketError> parse_keyboard_packet(
    std::span<const std::uint8_t> message);

}  // namespace ty::input_control
