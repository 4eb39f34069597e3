// The X11 injector against a private Xvfb: a focused test window must receive
// what the injector sends, at the right places.
#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include "ty/input_control/injection.hpp"
#include "ty/testing/xvfb.hpp"

// Xlib defines macros (None, Bool, Status) that clash with names in the
// headers above, so it comes last.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace ty::input_control {
namespace {

using Mouse = MouseEvent;
using Keys = KeyboardEvent;

constexpr int kWidth = 1280;
constexpr int kHeight = 800;

// The character a keysym types: Latin-1 and Unicode keysyms, Return and Tab.
char32_t keysym_character(KeySym keysym) {
  if (keysym == XK_Return) return U'\n';
  if (keysym == XK_Tab) return U'\t';
  if ((keysym & 0xFF000000) == 0x01000000) return static_cast<char32_t>(keysym & 0x00FFFFFF);
  if (keysym < 0x100) return static_cast<char32_t>(keysym);
  return 0;
}

class X11InjectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_.reset(XOpenDisplay(server_.display().c_str()));
    ASSERT_NE(display_, nullptr);
    Display* dpy = display_.get();
    window_ = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, kWidth, kHeight, 0, 0, 0);
    XSelectInput(dpy, window_,
                 KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                     PointerMotionMask | StructureNotifyMask);
    XMapWindow(dpy, window_);
    XEvent event;
    do {
      XWindowEvent(dpy, window_, StructureNotifyMask, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(dpy, window_, RevertToParent, CurrentTime);
    XSync(dpy, False);

    injector_ = make_input_injector(server_.display());
    region_.set_capture_region(kWidth / 2, kHeight / 2, kWidth / 2, kHeight / 2);
  }

  void TearDown() override { injector_.reset(); }

  // The next key, button or motion event of the test window; fails after a
  // generous wait so that a missing event cannot hang the test.
  XEvent next_input() {
    Display* dpy = display_.get();
    for (;;) {
      while (XPending(dpy) == 0) {
        pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
        if (poll(&fd, 1, 10000) <= 0) {
          ADD_FAILURE() << "no input event arrived";
          return XEvent{};
        }
      }
      XEvent event;
      XNextEvent(dpy, &event);
      if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        continue;
      }
      if (event.type == KeyPress || event.type == KeyRelease || event.type == ButtonPress ||
          event.type == ButtonRelease || event.type == MotionNotify) {
        return event;
      }
    }
  }

  void expect_motion(int x, int y) {
    XEvent event = next_input();
    ASSERT_EQ(event.type, MotionNotify);
    EXPECT_EQ(event.xmotion.x_root, x);
    EXPECT_EQ(event.xmotion.y_root, y);
  }

  // A move to where the pointer already is may still report a motion; such
  // motions are skipped.
  void expect_button(int type, unsigned button, int x, int y) {
    XEvent event = next_input();
    while (event.type == MotionNotify && event.xmotion.x_root == x && event.xmotion.y_root == y) {
      event = next_input();
    }
    ASSERT_EQ(event.type, type);
    EXPECT_EQ(event.xbutton.button, button);
    EXPECT_EQ(event.xbutton.x_root, x);
    EXPECT_EQ(event.xbutton.y_root, y);
  }

  // The character a key event types under the server's layout of the moment.
  // Read from the server rather than Xlib's cached copy, which follows
  // layout changes only some time after they happen.
  char32_t key_character(const XEvent& event) {
    int per_code = 0;
    KeySym* symbols =
        XGetKeyboardMapping(display_.get(), static_cast<KeyCode>(event.xkey.keycode), 1, &per_code);
    if (symbols == nullptr) return 0;
    KeySym keysym = symbols[0];
    if ((event.xkey.state & ShiftMask) && per_code > 1 && symbols[1] != NoSymbol) {
      keysym = symbols[1];
    }
    XFree(symbols);
    return keysym_character(keysym);
  }

  void mouse(const MouseEvent& event, bool permitted = true) {
    auto done = apply_mouse_event(permitted, event, region_, *injector_);
    if (permitted) {
      ASSERT_TRUE(done.has_value()) << input_error_text(done.error());
    }
  }

  void keys(const KeyboardEvent& event, bool permitted = true) {
    auto done = apply_keyboard_event(permitted, event, *injector_);
    if (permitted) {
      ASSERT_TRUE(done.has_value()) << input_error_text(done.error());
    }
  }

  ty::testing::XvfbServer server_{kWidth, kHeight};
  struct Closer {
    void operator()(Display* d) const { XCloseDisplay(d); }
  };
  std::unique_ptr<Display, Closer> display_;
  Window window_ = 0;
  CaptureRegionSlot region_;
  std::unique_ptr<InputInjector> injector_;
};

// The region is the bottom-right quarter: 640 x 400 at 640, 400.
TEST_F(X11InjectorTest, MovesClicksDragsAndWheelLandOnTheRegion) {
  mouse({Mouse::Move{0.5f, 0.5f}});
  expect_motion(960, 600);  // 640 + 319.5 and 400 + 199.5, rounded away from zero

  mouse({Mouse::LeftClick{0.0f, 0.0f}});
  expect_motion(640, 400);
  expect_button(ButtonPress, Button1, 640, 400);
  expect_button(ButtonRelease, Button1, 640, 400);

  mouse({Mouse::RightClick{1.0f, 1.0f}});
  expect_motion(1279, 799);
  expect_button(ButtonPress, Button3, 1279, 799);
  expect_button(ButtonRelease, Button3, 1279, 799);

  mouse({Mouse::DoubleClick{0.25f, 0.75f}});
  expect_motion(800, 699);
  for (int i = 0; i < 2; ++i) {
    expect_button(ButtonPress, Button1, 800, 699);
    expect_button(ButtonRelease, Button1, 800, 699);
  }

  mouse({Mouse::Drag{0.1f, 0.1f, true}});
  mouse({Mouse::Move{0.9f, 0.2f}});
  mouse({Mouse::Drag{0.9f, 0.2f, false}});
  expect_motion(704, 440);
  expect_button(ButtonPress, Button1, 704, 440);
  XEvent dragged = next_input();
  ASSERT_EQ(dragged.type, MotionNotify);
  EXPECT_EQ(dragged.xmotion.x_root, 1215);
  EXPECT_TRUE(dragged.xmotion.state & Button1Mask);
  expect_button(ButtonRelease, Button1, 1215, 480);

  mouse({Mouse::Wheel{0.5f, 0.5f, -240}});
  expect_motion(960, 600);
  for (int i = 0; i < 2; ++i) {
    expect_button(ButtonPress, Button5, 960, 600);
    expect_button(ButtonRelease, Button5, 960, 600);
  }
  mouse({Mouse::Wheel{0.0f, 0.5f, 120}});
  expect_motion(640, 600);
  expect_button(ButtonPress, Button4, 640, 600);
  expect_button(ButtonRelease, Button4, 640, 600);

  // Without a region the point maps onto the primary monitor (the whole screen here).
  region_.clear_capture_region();
  mouse({Mouse::MiddleClick{0.5f, 0.5f}});
  expect_motion(640, 400);
  expect_button(ButtonPress, Button2, 640, 400);
  expect_button(ButtonRelease, Button2, 640, 400);
}

TEST_F(X11InjectorTest, KeysWithModifiersAndTypedText) {
  keys({Keys::KeyDown{"ShiftLeft"}});
  keys({Keys::KeyDown{"KeyA"}});
  keys({Keys::KeyUp{"KeyA"}});
  keys({Keys::KeyUp{"ShiftRight"}});  // the same key as ShiftLeft
  XEvent shift = next_input();
  ASSERT_EQ(shift.type, KeyPress);
  EXPECT_EQ(XLookupKeysym(&shift.xkey, 0), static_cast<KeySym>(XK_Shift_L));
  XEvent a = next_input();
  ASSERT_EQ(a.type, KeyPress);
  EXPECT_TRUE(a.xkey.state & ShiftMask);
  EXPECT_EQ(key_character(a), U'A');
  EXPECT_EQ(next_input().type, KeyRelease);
  XEvent shift_up = next_input();
  ASSERT_EQ(shift_up.type, KeyRelease);
  EXPECT_EQ(shift_up.xkey.keycode, shift.xkey.keycode);

  // Layout keys, a shifted character, characters no key carries, and Enter.
  const std::u32string expected = U"aB!é€ş\t\n";
  keys({Keys::Text{"aB!é€ş\t\n"}});
  std::u32string typed;
  for (std::size_t i = 0; i < expected.size();) {
    XEvent event = next_input();
    if (event.type == 0) break;  // nothing arrived
    if (event.type != KeyPress) continue;
    const char32_t c = key_character(event);
    if (c == 0) continue;  // Shift pressed for "B" and "!"
    typed.push_back(c);
    ++i;
  }
  EXPECT_EQ(typed, expected);
}

// The layout leaves only a few keycodes empty; once all of them carry a
// character, the one used least recently takes the next.
TEST_F(X11InjectorTest, MoreCharactersThanSpareKeycodesStillType) {
  const std::u32string greek = U"αβγδεζηθικλμνξοπρστυφχψω";
  for (std::size_t start = 0; start < greek.size(); start += 8) {
    const std::u32string chunk = greek.substr(start, 8);
    std::string utf8;
    for (char32_t c : chunk) {
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
    keys({Keys::Text{utf8 + utf8}});  // each character twice: the second finds its binding
    std::u32string typed;
    while (typed.size() < chunk.size() * 2) {
      XEvent event = next_input();
      if (event.type == 0) break;
      if (event.type == KeyPress) typed.push_back(key_character(event));
    }
    EXPECT_EQ(typed, chunk + chunk);
  }
}

TEST_F(X11InjectorTest, SwitchOffSendsNothing) {
  mouse({Mouse::LeftClick{0.5f, 0.5f}}, false);
  keys({Keys::Text{"x"}}, false);
  EXPECT_EQ(apply_mouse_event(false, {Mouse::Move{0.1f, 0.1f}}, region_, *injector_),
            std::unexpected(InputError::PermissionOff));
  // The first event to arrive is the permitted one sent afterwards.
  keys({Keys::KeyDown{"KeyZ"}});
  XEvent event = next_input();
  ASSERT_EQ(event.type, KeyPress);
  EXPECT_EQ(key_character(event), U'z');
  keys({Keys::KeyUp{"KeyZ"}});
}

TEST_F(X11InjectorTest, ReleaseAllLetsGoOfHeldKeysAndButtonsAndRestoresTheLayout) {
  keys({Keys::KeyDown{"ShiftLeft"}});
  keys({Keys::KeyDown{"F24"}});  // may need a spare keycode on a short layout
  mouse({Mouse::Drag{0.5f, 0.5f, true}});
  keys({Keys::Text{"ğ"}});
  std::vector<XEvent> pressed;
  while (pressed.size() < 5) {  // Shift, F24, motion, button 1, ğ
    XEvent event = next_input();
    if (event.type == KeyRelease) continue;
    pressed.push_back(event);
  }

  injector_->release_all();
  bool shift_released = false, button_released = false, f24_released = false;
  while (!(shift_released && button_released && f24_released)) {
    XEvent event = next_input();
    if (event.type == ButtonRelease && event.xbutton.button == Button1) button_released = true;
    if (event.type == KeyRelease && event.xkey.keycode == pressed[0].xkey.keycode) {
      shift_released = true;
    }
    if (event.type == KeyRelease && event.xkey.keycode == pressed[1].xkey.keycode) {
      f24_released = true;
    }
  }

  // No key carries the bound characters any longer.
  Display* dpy = display_.get();
  int min_code = 0, max_code = 0, per_code = 0;
  XDisplayKeycodes(dpy, &min_code, &max_code);
  KeySym* map =
      XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
  ASSERT_NE(map, nullptr);
  for (int i = 0; i < (max_code - min_code + 1) * per_code; ++i) {
    EXPECT_NE(map[i], static_cast<KeySym>(0x0100011F)) << "ğ still bound";
  }
  XFree(map);

  // Releasing again sends nothing more.
  injector_->release_all();
  keys({Keys::KeyDown{"KeyZ"}});
  XEvent event = next_input();
  ASSERT_EQ(event.type, KeyPress);
  EXPECT_EQ(key_character(event), U'z');
}

TEST(X11InjectorOpenTest, WithoutADisplayEveryCallIsUnsupported) {
  auto injector = make_input_injector("/nonexistent/tessary-display:99");
  EXPECT_EQ(injector->screen_metrics().error(), InputError::Unsupported);
  CaptureRegionSlot region;
  EXPECT_EQ(apply_mouse_event(true, {Mouse::LeftClick{0.5f, 0.5f}}, region, *injector),
            std::unexpected(InputError::Unsupported));
  EXPECT_EQ(apply_keyboard_event(true, {Keys::Text{"a"}}, *injector),
            std::unexpected(InputError::Unsupported));
  injector->release_all();
}

}  // namespace
}  // namespace ty::input_control
