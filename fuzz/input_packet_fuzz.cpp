// Mouse and keyboard messages ("TYM1", "TYK1") from the viewer as the client reads
// them, and the same events as JSON text: an event that reads writes back to a message
// that reads the same (points clamped to the picture, keys cleaned), and a keyboard
// event that survives cleaning can be injected.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "ty/input_control/input_events.hpp"

namespace input = ty::input_control;

namespace {

// The event as it is written: points are clamped to the picture (0 to 1).
input::MouseEvent clamped(input::MouseEvent event) {
  std::visit(
      [](auto& item) {
        item.x = input::clamp_point(item.x);
        item.y = input::clamp_point(item.y);
      },
      event.value);
  return event;
}

void check_mouse(const input::MouseEvent& event) {
  auto packet = input::encode_mouse_packet(event);
  TY_FUZZ_CHECK(packet.has_value());
  auto again = input::parse_mouse_packet(*packet);
  TY_FUZZ_CHECK(again.has_value() && *again == clamped(event));
}

// What is sent is the cleaned event; one that cleaning refuses is not sent at all.
void check_keyboard(const input::KeyboardEvent& event) {
  const auto clean = input::sanitize_keyboard_event(event);
  auto packet = input::encode_keyboard_packet(event);
  if (!clean) {
    TY_FUZZ_CHECK(!packet.has_value());
    return;
  }
  if (const auto* down = std::get_if<input::KeyboardEvent::KeyDown>(&clean->value)) {
    TY_FUZZ_CHECK(input::validate_key_code(down->code) == down->code);
  } else if (const auto* up = std::get_if<input::KeyboardEvent::KeyUp>(&clean->value)) {
    TY_FUZZ_CHECK(input::validate_key_code(up->code) == up->code);
  } else {
    TY_FUZZ_CHECK(!std::get<input::KeyboardEvent::Text>(clean->value).text.empty());
  }
  if (!packet) return;  // text that JSON cannot hold (not valid UTF-8) is not sent
  auto again = input::parse_keyboard_packet(*packet);
  TY_FUZZ_CHECK(again.has_value() && *again == *clean);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto mouse = input::parse_mouse_packet(bytes)) check_mouse(*mouse);
  if (auto mouse = input::read_mouse_event_json(text)) check_mouse(*mouse);
  if (auto keyboard = input::parse_keyboard_packet(bytes)) check_keyboard(*keyboard);
  if (auto keyboard = input::read_keyboard_event_json(text)) check_keyboard(*keyboard);
  return 0;
}
