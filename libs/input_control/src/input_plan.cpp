/*
 * Turns one mouse or keyboard event into an ordered list of InputOp steps, without performing
 * them. Mouse events first go through plan_move, which maps 0-to-1 coordinates onto the captured
 * region, or the primary screen if there is none, and then onto the virtual desktop; button or
 * wheel steps follow the move. Keyboard events become a key step through the key table or, for
 * text, key and character steps. WheelNotches is separate and keeps state: it turns wheel deltas
 * into whole notches, so one object must see the deltas in order.
 */
#include "ty/input_control/input_plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ty/core/text.hpp"

namespace ty::input_control {
namespace {

// Round half away from zero, saturating to the 32-bit range (NaN gives 0).
std::int32_t round_to_pixel(float value) {
  if (std::isnan(value)) return 0;
  const float rounded = std::round(value);
  // 2^31 is exact as a float while the largest int32 is not, so comparing with it catches every
  // value whose cast would be undefined.
  if (rounded >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (rounded <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(rounded);
}

std::int32_t place(std::int64_t origin, std::int64_t offset, std::int64_t desktop_origin,
                   std::int64_t desktop_size) {
  // Example: region left 1920, offset 100 and desktop left -1280 give 3300, counted from the
  // desktop's left edge. The clamp needs a desktop_size of at least 1, which plan_move checks
  // first.
  const std::int64_t position = origin + offset - desktop_origin;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(position, 0, desktop_size - 1));
}

void add_click(std::vector<InputOp>& ops, MouseButton button) {
  ops.push_back(ButtonInput{button, true});
  ops.push_back(ButtonInput{button, false});
}

void add_key_press(std::vector<InputOp>& ops, VirtualKey key) {
  ops.push_back(KeyInput{key, true});
  ops.push_back(KeyInput{key, false});
}

}  // namespace

std::expected<PointerMove, InputError> plan_move(float x, float y,
                                                 const std::optional<CaptureRegion>& region,
                                                 const ScreenMetrics& metrics) {
  std::int64_t left, top, width, height;
  if (region) {
    left = region->left, top = region->top, width = region->width, height = region->height;
  } else {
    const ScreenRect& primary = metrics.primary;
    if (primary.width < 1 || primary.height < 1) return std::unexpected(InputError::ScreenSize);
    left = primary.left, top = primary.top, width = primary.width, height = primary.height;
  }
  const ScreenRect& desktop = metrics.virtual_desktop;
  if (desktop.width < 1 || desktop.height < 1) return std::unexpected(InputError::ScreenSize);

  x = clamp_point(x);
  y = clamp_point(y);
  // Using width - 1 makes 1.0 hit the last pixel: for 1920, an x of 1 gives 1919 and 0.5 gives
  // 959.5, rounded to 960.
  const std::int32_t px = round_to_pixel(static_cast<float>(width - 1) * x);
  const std::int32_t py = round_to_pixel(static_cast<float>(height - 1) * y);
  return PointerMove{place(left, px, desktop.left, desktop.width),
                     place(top, py, desktop.top, desktop.height)};
}

std::expected<std::vector<InputOp>, InputError> plan_mouse(
    const MouseEvent& event, const std::optional<CaptureRegion>& region,
    const ScreenMetrics& metrics) {
  const auto [x, y] = std::visit([](const auto& v) { return std::pair{v.x, v.y}; }, event.value);
  auto move = plan_move(x, y, region, metrics);
  if (!move) return std::unexpected(move.error());

  std::vector<InputOp> ops;
  // Room for the largest plan, a double click: one move and four button steps. The move comes
  // first so that the buttons act at the event's position.
  ops.reserve(5);
  ops.push_back(*move);
  std::visit(
      [&ops](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, MouseEvent::LeftClick>) {
          add_click(ops, MouseButton::Left);
        } else if constexpr (std::is_same_v<T, MouseEvent::RightClick>) {
          add_click(ops, MouseButton::Right);
        } else if constexpr (std::is_same_v<T, MouseEvent::MiddleClick>) {
          add_click(ops, MouseButton::Middle);
        } else if constexpr (std::is_same_v<T, MouseEvent::DoubleClick>) {
          add_click(ops, MouseButton::Left);
          add_click(ops, MouseButton::Left);
        } else if constexpr (std::is_same_v<T, MouseEvent::Wheel>) {
          ops.push_back(WheelInput{v.delta});
        } else if constexpr (std::is_same_v<T, MouseEvent::Drag>) {
          ops.push_back(ButtonInput{MouseButton::Left, v.down});
        }
      },
      event.value);
  return ops;
}

std::expected<std::vector<InputOp>, InputError> plan_keyboard(const KeyboardEvent& event) {
  std::vector<InputOp> ops;
  if (const auto* text = std::get_if<KeyboardEvent::Text>(&event.value)) {
    ops.reserve(text->text.size() * 2);
    const std::string_view chars = text->text;
    std::size_t pos = 0;
    while (pos < chars.size()) {
      const core::Utf8Char c = core::decode_utf8_char(chars, pos);
      // Advancing by at least one byte ends the loop even if the decoder reports length 0.
      pos += std::max<std::size_t>(c.length, 1);
      if (c.code == U'\t') {
        add_key_press(ops, vk::kTab);
      } else if (c.code == U'\n' || c.code == U'\r') {
        add_key_press(ops, vk::kReturn);
      } else {
        ops.push_back(CharacterInput{c.code, true});
        ops.push_back(CharacterInput{c.code, false});
      }
    }
    return ops;
  }

  const bool down = std::holds_alternative<KeyboardEvent::KeyDown>(event.value);
  const std::string& code = down ? std::get<KeyboardEvent::KeyDown>(event.value).code
                                 : std::get<KeyboardEvent::KeyUp>(event.value).code;
  auto key = virtual_key_for_code(code);
  if (!key) return std::unexpected(InputError::ApplyFailed);
  ops.push_back(KeyInput{*key, down});
  return ops;
}

std::int32_t WheelNotches::turn(std::int32_t delta) {
  // A change of direction drops the unfinished part of a notch, so it does not eat into the first
  // movement the other way.
  if ((delta > 0 && rest_ < 0) || (delta < 0 && rest_ > 0)) rest_ = 0;
  rest_ += delta;
  const std::int64_t notches = rest_ / kNotch;  // truncates toward zero
  // Taking off all whole notches before the clamp means that turns above kMaxNotches are lost, not
  // saved for the next call. A delta of one and a half notches returns 1 and keeps a half; another
  // half then returns 1.
  rest_ -= notches * kNotch;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(notches, -kMaxNotches, kMaxNotches));
}

}  // namespace ty::input_control
