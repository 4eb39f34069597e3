/*
 * Checks how events become injected input: a key code is looked up as a virtual key, a point is
 * mapped to a pixel, and an event turns into an ordered list of operations. The planning functions
 * are tested on fixed screen metrics without touching a real desktop. The last part runs the whole
 * path through a recording injector, including the permission switch and failures. Wheel and
 * capture region objects keep state between calls, so the order of lines in their tests matters.
 */
#include "ty/input_control/input_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ty/input_control/injection.hpp"

namespace ty::input_control {
namespace {

using Mouse = MouseEvent;
using Keys = KeyboardEvent;

// Two 1920 x 1080 monitors side by side, the left one primary.
const ScreenMetrics kTwoMonitors{{0, 0, 1920, 1080}, {0, 0, 3840, 1080}};

TEST(KeyTableTest, Codes) {
  struct Case {
    std::string code;
    std::optional<VirtualKey> key;
  };
  // Codes are case-sensitive, and an unknown one gives no key. The left and right forms of Shift
  // and Meta share one virtual key, as do Enter and NumpadEnter. A function key's number is read
  // by value, so F001 is F1 and a long run of zeros does not overflow; F24 is 0x70 + 23 = 0x87. F0
  // and F25 fall just outside the range.
  const Case cases[] = {
      {"KeyA", 0x41},
      {"KeyQ", 0x51},
      {"KeyZ", 0x5A},
      {"Keyq", {}},
      {"KeyAA", {}},
      {"Digit0", 0x30},
      {"Digit9", 0x39},
      {"DigitA", {}},
      {"F1", 0x70},
      {"F001", 0x70},
      {"F12", 0x7B},
      {"F24", 0x87},
      {"F0", {}},
      {"F25", {}},
      {"Fx", {}},
      {"F", {}},
      {"F000000000000000000000000000024", 0x87},
      {"Numpad0", 0x60},
      {"Numpad9", 0x69},
      {"NumpadMultiply", 0x6A},
      {"NumpadAdd", 0x6B},
      {"NumpadSubtract", 0x6D},
      {"NumpadDecimal", 0x6E},
      {"NumpadDivide", 0x6F},
      {"NumpadEnter", 0x0D},
      {"NumpadEqual", {}},
      {"Numpad10", {}},
      {"Enter", 0x0D},
      {"Backspace", 0x08},
      {"Tab", 0x09},
      {"ShiftLeft", 0x10},
      {"ShiftRight", 0x10},
      {"ControlRight", 0x11},
      {"AltRight", 0x12},
      {"MetaLeft", 0x5B},
      {"MetaRight", 0x5B},
      {"OSLeft", 0x5B},
      {"OSRight", 0x5B},
      {"Pause", 0x13},
      {"CapsLock", 0x14},
      {"Escape", 0x1B},
      {"Space", 0x20},
      {"PageUp", 0x21},
      {"PageDown", 0x22},
      {"End", 0x23},
      {"Home", 0x24},
      {"ArrowLeft", 0x25},
      {"ArrowUp", 0x26},
      {"ArrowRight", 0x27},
      {"ArrowDown", 0x28},
      {"PrintScreen", 0x2C},
      {"Insert", 0x2D},
      {"Delete", 0x2E},
      {"ContextMenu", 0x5D},
      {"NumLock", 0x90},
      {"ScrollLock", 0x91},
      {"Semicolon", 0xBA},
      {"Equal", 0xBB},
      {"Comma", 0xBC},
      {"Minus", 0xBD},
      {"Period", 0xBE},
      {"Slash", 0xBF},
      {"Backquote", 0xC0},
      {"BracketLeft", 0xDB},
      {"Backslash", 0xDC},
      {"BracketRight", 0xDD},
      {"Quote", 0xDE},
      {"enter", {}},
      {"", {}},
      {"IntlBackslash", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(virtual_key_for_code(c.code), c.key) << c.code;

  EXPECT_EQ(numpad_vk("Numpad5"), VirtualKey{0x65});
  EXPECT_EQ(numpad_vk("NumpadEnter"), VirtualKey{0x0D});
  // This lookup handles numpad names alone: plain "Enter" is unknown here although
  // virtual_key_for_code accepts it.
  EXPECT_EQ(numpad_vk("Enter"), std::nullopt);
  EXPECT_EQ(numpad_vk("NumpadComma"), std::nullopt);
}

TEST(PointerMappingTest, RegionsAndFallbacks) {
  const CaptureRegion right_monitor{1920, 0, 1920, 1080};
  struct Case {
    float x, y;
    std::optional<CaptureRegion> region;
    PointerMove expected;
  };
  // A point is scaled by size minus one so that 1.0 lands on the last pixel inside the region:
  // 1920 + 1919 = 3839, not 3840. For 0.5 the vertical part is 0.5 * 1079 = 539.5, which rounds to
  // 540. Without a region the primary monitor is used. In a region one pixel wide the scale is 0,
  // so the result is the region's corner.
  const Case cases[] = {
      {0.5f, 0.5f, right_monitor, {2880, 540}},  // 959.5 rounds away from zero
      {1.0f, 1.0f, right_monitor, {3839, 1079}},
      {0.0f, 0.0f, right_monitor, {1920, 0}},
      {1.7f, -0.2f, right_monitor, {3839, 0}},
      {1.0f, 1.0f, std::nullopt, {1919, 1079}},  // the primary monitor's last pixel
      {0.25f, 0.5f, CaptureRegion{0, 0, 1, 1}, {0, 0}},
  };
  for (const Case& c : cases) {
    auto move = plan_move(c.x, c.y, c.region, kTwoMonitors);
    ASSERT_TRUE(move.has_value());
    EXPECT_EQ(*move, c.expected) << c.x << "," << c.y;
  }

  // A primary monitor that is not at the desktop's corner, and a desktop
  // whose origin is not 0, 0.
  const ScreenMetrics offset{{100, 50, 800, 600}, {-200, -100, 2000, 1000}};
  // Results are measured from the desktop's corner, not from the screen origin. The last primary
  // pixel is 100 + 799 = 899 across, and taking away the desktop's -200 gives 1099; down, 50 + 599
  // + 100 gives 749.
  EXPECT_EQ(plan_move(1.0f, 1.0f, std::nullopt, offset), (PointerMove{1099, 749}));
  EXPECT_EQ(plan_move(0.0f, 0.0f, CaptureRegion{-200, -100, 10, 10}, offset), (PointerMove{0, 0}));

  // With no region the primary monitor's size is needed, so a width of 0 is an error.
  EXPECT_EQ(plan_move(0.5f, 0.5f, std::nullopt, {{0, 0, 0, 1080}, {0, 0, 1920, 1080}}),
            std::unexpected(InputError::ScreenSize));
  // Even with a usable region, a desktop height of 0 is refused.
  EXPECT_EQ(plan_move(0.5f, 0.5f, right_monitor, {{0, 0, 1920, 1080}, {0, 0, 3840, 0}}),
            std::unexpected(InputError::ScreenSize));
}

TEST(MouseSequenceTest, ButtonsAndWheelFollowTheMove) {
  const PointerMove at{960, 540};  // 0.5 of 1919 is 959.5, rounded away from zero
  const ButtonInput left_down{MouseButton::Left, true}, left_up{MouseButton::Left, false};
  struct Case {
    MouseEvent event;
    std::vector<InputOp> ops;
  };
  // Each plan starts with the move so that the button or wheel acts at the new position. A double
  // click is one move and two full press and release pairs. A drag event gives just one half of a
  // click, and the wheel delta is passed on in raw units, not notches.
  const Case cases[] = {
      {{Mouse::Move{0.5f, 0.5f}}, {at}},
      {{Mouse::LeftClick{0.5f, 0.5f}}, {at, left_down, left_up}},
      {{Mouse::RightClick{0.5f, 0.5f}},
       {at, ButtonInput{MouseButton::Right, true}, ButtonInput{MouseButton::Right, false}}},
      {{Mouse::MiddleClick{0.5f, 0.5f}},
       {at, ButtonInput{MouseButton::Middle, true}, ButtonInput{MouseButton::Middle, false}}},
      {{Mouse::DoubleClick{0.5f, 0.5f}}, {at, left_down, left_up, left_down, left_up}},
      {{Mouse::Wheel{0.5f, 0.5f, -120}}, {at, WheelInput{-120}}},
      {{Mouse::Drag{0.5f, 0.5f, true}}, {at, left_down}},
      {{Mouse::Drag{0.5f, 0.5f, false}}, {at, left_up}},
  };
  for (const Case& c : cases) {
    auto ops = plan_mouse(c.event, std::nullopt, kTwoMonitors);
    ASSERT_TRUE(ops.has_value());
    // The index printed on failure tells which event variant the row held.
    EXPECT_EQ(*ops, c.ops) << c.event.value.index();
  }
}

TEST(KeyboardSequenceTest, KeysAndText) {
  EXPECT_EQ(plan_keyboard({Keys::KeyDown{"KeyQ"}}), (std::vector<InputOp>{KeyInput{0x51, true}}));
  // The key text and modifier flags do not enter the plan: a modifier is pressed by its own key
  // event. Here one release comes out although four flags are set.
  EXPECT_EQ(plan_keyboard({Keys::KeyUp{"KeyQ", "q", true, true, true, true}}),
            (std::vector<InputOp>{KeyInput{0x51, false}}));
  EXPECT_EQ(plan_keyboard({Keys::KeyDown{"Keyq"}}), std::unexpected(InputError::ApplyFailed));

  const KeyInput enter_down{vk::kReturn, true}, enter_up{vk::kReturn, false};
  // Carriage return and line feed each become a press of Enter, so "\r\n" gives two of them.
  EXPECT_EQ(plan_keyboard({Keys::Text{"a\r\nb"}}),
            (std::vector<InputOp>{CharacterInput{U'a', true}, CharacterInput{U'a', false},
                                  enter_down, enter_up, enter_down, enter_up,
                                  CharacterInput{U'b', true}, CharacterInput{U'b', false}}));
  // A tab is sent as a key, not as a character. The emoji is a single char32_t and makes one press
  // and release pair.
  EXPECT_EQ(plan_keyboard({Keys::Text{"\t\U0001F600é"}}),
            (std::vector<InputOp>{KeyInput{vk::kTab, true}, KeyInput{vk::kTab, false},
                                  CharacterInput{U'\U0001F600', true},
                                  CharacterInput{U'\U0001F600', false}, CharacterInput{U'é', true},
                                  CharacterInput{U'é', false}}));
  // Planning accepts empty text and returns no operations, although sanitising refuses such an
  // event.
  EXPECT_EQ(plan_keyboard({Keys::Text{""}}), std::vector<InputOp>{});
}

TEST(WheelNotchesTest, PartsAddUpOneWayAndHugeTurnsAreCapped) {
  WheelNotches wheel;
  EXPECT_EQ(wheel.turn(120), 1);
  EXPECT_EQ(wheel.turn(-360), -3);
  // A notch is 120 units. The 60 left over here is kept in the object and added to the next turn,
  // so these calls depend on their order.
  EXPECT_EQ(wheel.turn(60), 0);
  EXPECT_EQ(wheel.turn(60), 1);  // two halves make a notch
  EXPECT_EQ(wheel.turn(100), 0);
  EXPECT_EQ(wheel.turn(-100), 0);  // turning back drops the 100 turned the other way
  // The -100 from the turn before is still held, and -20 more makes -120, one notch the other way.
  EXPECT_EQ(wheel.turn(-20), -1);
  EXPECT_EQ(wheel.turn(0), 0);
  // 2147483647 / 120 is about 17.9 million notches, so the cap is what limits the result. The
  // lowest value is capped in the same way with the sign kept.
  EXPECT_EQ(wheel.turn(std::numeric_limits<std::int32_t>::max()), WheelNotches::kMaxNotches);
  EXPECT_EQ(wheel.turn(std::numeric_limits<std::int32_t>::min()), -WheelNotches::kMaxNotches);
}

TEST(CaptureRegionSlotTest, StoresCopiesAndClears) {
  CaptureRegionSlot slot;
  EXPECT_EQ(slot.capture_region(), std::nullopt);
  // A width and height of 0 are raised to 1, which keeps size minus one from going negative in the
  // mapping. A negative origin is kept, as a monitor can lie left of the primary one.
  slot.set_capture_region(-1920, 10, 0, 0);
  EXPECT_EQ(slot.capture_region(), (CaptureRegion{-1920, 10, 1, 1}));
  slot.clear_capture_region();
  EXPECT_EQ(slot.capture_region(), std::nullopt);
}

// Records what it is asked to perform; fails the call numbered `fail_at`.
class RecordingInjector : public InputInjector {
 public:
  std::expected<ScreenMetrics, InputError> screen_metrics() override { return metrics; }
  std::expected<void, InputError> perform(const InputOp& op) override {
    // The count of recorded operations serves as the call number, so fail_at starts from 0. A
    // failed operation is not recorded.
    if (performed.size() == fail_at) return std::unexpected(InputError::ApplyFailed);
    performed.push_back(op);
    return {};
  }
  void release_all() override {}

  ScreenMetrics metrics = kTwoMonitors;
  // The count never gets this high, so by default nothing fails.
  std::size_t fail_at = SIZE_MAX;
  std::vector<InputOp> performed;
};

TEST(InjectionGateTest, SwitchOffInjectsNothingAndFailuresStopTheSequence) {
  RecordingInjector injector;
  CaptureRegionSlot region;
  region.set_capture_region(1920, 0, 1920, 1080);

  // The injector is set up to succeed, so the refusal comes from the switch, and the empty list
  // below shows that not even the pointer move was performed.
  EXPECT_EQ(apply_mouse_event(false, {Mouse::LeftClick{0.5f, 0.5f}}, region, injector),
            std::unexpected(InputError::PermissionOff));
  EXPECT_EQ(apply_keyboard_event(false, {Keys::Text{"a"}}, injector),
            std::unexpected(InputError::PermissionOff));
  EXPECT_TRUE(injector.performed.empty());

  ASSERT_TRUE(apply_mouse_event(true, {Mouse::LeftClick{0.5f, 0.5f}}, region, injector));
  EXPECT_EQ(injector.performed,
            (std::vector<InputOp>{PointerMove{2880, 540}, ButtonInput{MouseButton::Left, true},
                                  ButtonInput{MouseButton::Left, false}}));

  injector.performed.clear();
  // Clearing the list restarts the count. The move and the first press are operations 0 and 1, and
  // the release, number 2, fails. What was already performed stays performed, so the list holds
  // two entries.
  injector.fail_at = 2;
  EXPECT_EQ(apply_mouse_event(true, {Mouse::DoubleClick{0.0f, 0.0f}}, region, injector),
            std::unexpected(InputError::ApplyFailed));
  EXPECT_EQ(injector.performed.size(), 2u);

  injector.performed.clear();
  // F25 has no virtual key, so this fails while planning. The injector would have accepted
  // operation 0, and the empty list confirms that it was not asked.
  EXPECT_EQ(apply_keyboard_event(true, {Keys::KeyDown{"F25"}}, injector),
            std::unexpected(InputError::ApplyFailed));
  EXPECT_TRUE(injector.performed.empty());

  // The metrics are asked for when the move is made, so a change here takes effect at once, and
  // the error comes before any operation.
  injector.metrics.virtual_desktop.width = 0;
  EXPECT_EQ(move_absolute(0.5f, 0.5f, region, injector), std::unexpected(InputError::ScreenSize));
  EXPECT_TRUE(injector.performed.empty());
}

TEST(InputErrorTest, Texts) {
  EXPECT_EQ(input_error_text(InputError::ApplyFailed), "girdi olayı uygulanamadı");
  EXPECT_EQ(input_error_text(InputError::ScreenSize), "ekran boyutu alınamadı");
  EXPECT_EQ(input_error_text(InputError::MacAccessibility), "macOS Accessibility izni gerekli");
  EXPECT_EQ(input_error_text(InputError::Unsupported), "bu platformda girdi kontrolü yok");
  EXPECT_EQ(input_error_text(InputError::PermissionOff), "girdi izni kapalı");
}

}  // namespace
}  // namespace ty::input_control
