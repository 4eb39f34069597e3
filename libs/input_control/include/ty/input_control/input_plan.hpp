#pragma once
// The pure step of injection: a mouse or keyboard event becomes the list of
// input operations an injector performs one by one, in order.
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "ty/input_control/capture_region.hpp"
#include "ty/input_control/input_error.hpp"
#include "ty/input_control/input_events.hpp"
#include "ty/input_control/key_table.hpp"

namespace ty::input_control {

enum class MouseButton : std::uint8_t { Left, Right, Middle };

// Moves the pointer to a pixel, counted from the top-left corner of the
// virtual desktop (the area around all monitors).
struct PointerMove {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PointerMove&, const PointerMove&) = default;
};

// Presses or releases a button where the pointer is.
struct ButtonInput {
  MouseButton button = MouseButton::Left;
  bool down = false;
  friend bool operator==(const ButtonInput&, const ButtonInput&) = default;
};

// Turns the wheel where the pointer is: 120 per notch, positive away from the user.
struct WheelInput {
  std::int32_t delta = 0;
  friend bool operator==(const WheelInput&, const WheelInput&) = default;
};

// Presses or releases one key.
struct KeyInput {
  VirtualKey key = 0;
  bool down = false;
  friend bool operator==(const KeyInput&, const KeyInput&) = default;
};

// Presses or releases the key that types one character, whatever the layout.
struct CharacterInput {
  char32_t character = 0;
  bool down = false;
  friend bool operator==(const CharacterInput&, const CharacterInput&) = default;
};

using InputOp = std::variant<PointerMove, ButtonInput, WheelInput, KeyInput, CharacterInput>;

// A rectangle in virtual-desktop pixels as the system reports it; a width
// or height below 1 means the size could not be read.
struct ScreenRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

struct ScreenMetrics {
  ScreenRect primary;          // the primary monitor
  ScreenRect virtual_desktop;  // the area around all monitors
};

// The pointer move to the normalised point (x, y), clamped to [0, 1], on the
// capture region, or on the primary monitor when no region is stored.
// ScreenSize when a needed dimension is below 1.
[[nodiscard]] std::expected<PointerMove, InputError> plan_move(
    float x, float y, const std::optional<CaptureRegion>& region, const ScreenMetrics& metrics);

// The move to the event's point, then its buttons or wheel turn.
[[nodiscard]] std::expected<std::vector<InputOp>, InputError> plan_mouse(
    const MouseEvent& event, const std::optional<CaptureRegion>& region,
    const ScreenMetrics& metrics);

// A key down or up of the code's key (ApplyFailed for a code with no key), or
// a press and release per typed character: tab as Tab, line feed and
// carriage return as Enter, anything else as the character itself.
[[nodiscard]] std::expected<std::vector<InputOp>, InputError> plan_keyboard(
    const KeyboardEvent& event);

// Turns wheel amounts into whole notches for systems that scroll by notch.
// Parts of a notch add up while the wheel turns one way; turning the other
// way drops them. At most kMaxNotches come out of one turn, so that one huge
// amount cannot flood the system with scroll events.
class WheelNotches {
 public:
  static constexpr std::int32_t kNotch = 120;
  static constexpr std::int32_t kMaxNotches = 50;

  // Signed notch count for this turn: positive away from the user.
  std::int32_t turn(std::int32_t delta);

 private:
  std::int64_t rest_ = 0;
};

}  // namespace ty::input_control
