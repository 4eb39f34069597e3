// The X11 injector: performs input operations with the XTest extension on a
// connection of its own.
//
// Keys: a virtual key maps to a keysym and then to the keycode the server's
// layout gives it. A keysym that no keycode carries (a character such as "é"
// or "€" on a US layout, or F13 on a short keymap) is bound to a keycode the
// layout leaves empty. Bindings stay until the spare keycode is needed for
// another keysym or until release_all, because a receiving client looks the
// keycode up when it reads the event, which may be after the key went up.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ty/input_control/injector.hpp"
#include "x11_key_table.hpp"

namespace ty::input_control {
namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

template <class T>
struct XFreeDeleter {
  void operator()(T* data) const { XFree(data); }
};

unsigned x_button(MouseButton button) {
  switch (button) {
    case MouseButton::Left:
      return Button1;
    case MouseButton::Middle:
      return Button2;
    case MouseButton::Right:
      return Button3;
  }
  return Button1;
}

// One XTest connection: performs operations and remembers what it holds.
class XTestSession final : public InputInjector {
 public:
  XTestSession(DisplayPtr display, bool has_randr)
      : display_(std::move(display)), has_randr_(has_randr) {
    Display* dpy = display_.get();
    XDisplayKeycodes(dpy, &min_keycode_, &max_keycode_);
    find_spare_keycodes();
    shift_keycode_ = XKeysymToKeycode(dpy, XK_Shift_L);
  }

  ~XTestSession() override { release_all(); }

  std::expected<ScreenMetrics, InputError> screen_metrics() override {
    Display* dpy = display_.get();
    const Window root = DefaultRootWindow(dpy);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(dpy, root, &attributes) == 0) {
      return std::unexpected(InputError::ScreenSize);
    }
    ScreenMetrics metrics;
    metrics.virtual_desktop = {0, 0, attributes.width, attributes.height};
    metrics.primary = metrics.virtual_desktop;

    int count = 0;
    std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> monitors(
        has_randr_ ? XRRGetMonitors(dpy, root, True, &count) : nullptr, &XRRFreeMonitors);
    if (monitors && count > 0) {
      const XRRMonitorInfo* chosen = monitors.get();
      for (int i = 0; i < count; ++i) {
        if (monitors.get()[i].primary) chosen = monitors.get() + i;
      }
      metrics.primary = {chosen->x, chosen->y, chosen->width, chosen->height};
    }
    return metrics;
  }

  std::expected<void, InputError> perform(const InputOp& op) override {
    take_mapping_changes();
    const bool ok = std::visit([this](const auto& v) { return apply(v); }, op);
    XFlush(display_.get());
    if (!ok) return std::unexpected(InputError::ApplyFailed);
    return {};
  }

  void release_all() override {
    Display* dpy = display_.get();
    take_mapping_changes();
    for (unsigned button : held_buttons_) XTestFakeButtonEvent(dpy, button, False, CurrentTime);
    held_buttons_.clear();
    for (KeyCode code : held_keys_) XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    held_keys_.clear();
    typing_.reset();
    for (const Binding& binding : bindings_) unbind(binding.code);
    bindings_.clear();
    XSync(dpy, False);
  }

 private:
  struct Binding {
    KeyCode code;
    KeySym keysym;
    std::uint64_t last_use;
  };
  // The key pressed for the character being typed, kept until its release.
  struct Typing {
    char32_t character;
    KeyCode code;
    bool added_shift;
  };

  // Where the layout carries a keysym: its keycode and whether Shift is needed.
  struct KeyPlace {
    KeyCode code;
    bool shift;
  };

  void find_spare_keycodes() {
    Display* dpy = display_.get();
    const int count = max_keycode_ - min_keycode_ + 1;
    int per_code = 0;
    std::unique_ptr<KeySym, XFreeDeleter<KeySym>> map(
        XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_keycode_), count, &per_code));
    if (!map) return;
    // From the top: the lowest codes are often treated specially by toolkits.
    for (int i = count - 1; i >= 0; --i) {
      const KeyCode code = static_cast<KeyCode>(min_keycode_ + i);
      if (code <= 8) continue;
      bool empty = true;
      for (int k = 0; k < per_code; ++k) {
        if (map.get()[i * per_code + k] != NoSymbol) empty = false;
      }
      if (empty) spare_.push_back(code);
    }
  }

  // Keeps Xlib's copy of the layout current when it changes (our own
  // bindings included).
  void take_mapping_changes() {
    Display* dpy = display_.get();
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
    }
  }

  std::optional<KeyCode> bound_code(KeySym keysym) {
    for (Binding& binding : bindings_) {
      if (binding.keysym == keysym) {
        binding.last_use = ++use_counter_;
        return binding.code;
      }
    }
    return std::nullopt;
  }

  bool is_held(KeyCode code) const {
    return std::find(held_keys_.begin(), held_keys_.end(), code) != held_keys_.end();
  }

  // Binds the keysym to a spare keycode: a free one, else the one used least
  // recently that is not held down.
  std::optional<KeyCode> bind(KeySym keysym) {
    std::optional<KeyCode> chosen;
    for (KeyCode code : spare_) {
      const bool taken = std::any_of(bindings_.begin(), bindings_.end(),
                                     [code](const Binding& b) { return b.code == code; });
      if (!taken) {
        chosen = code;
        bindings_.push_back({code, keysym, 0});
        break;
      }
    }
    if (!chosen) {
      Binding* oldest = nullptr;
      for (Binding& binding : bindings_) {
        if (is_held(binding.code)) continue;
        if (oldest == nullptr || binding.last_use < oldest->last_use) oldest = &binding;
      }
      if (oldest == nullptr) return std::nullopt;
      oldest->keysym = keysym;
      chosen = oldest->code;
    }
    for (Binding& binding : bindings_) {
      if (binding.code == *chosen) binding.last_use = ++use_counter_;
    }
    KeySym symbols[2] = {keysym, keysym};  // the same with and without Shift
    XChangeKeyboardMapping(display_.get(), *chosen, 2, symbols, 1);
    XSync(display_.get(), False);
    return chosen;
  }

  void unbind(KeyCode code) {
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(display_.get(), code, 1, &none, 1);
  }

  // The layout's keycode for a keysym and the level it sits at, read from the
  // server: Xlib's cached copy of the layout may still show a spare keycode
  // as it was bound before.
  std::optional<std::pair<KeyCode, int>> layout_place(KeySym keysym) {
    Display* dpy = display_.get();
    const KeyCode code = XKeysymToKeycode(dpy, keysym);
    if (code == 0) return std::nullopt;
    int per_code = 0;
    std::unique_ptr<KeySym, XFreeDeleter<KeySym>> symbols(
        XGetKeyboardMapping(dpy, code, 1, &per_code));
    if (!symbols) return std::nullopt;
    for (int level = 0; level < per_code; ++level) {
      if (symbols.get()[level] == keysym) return std::pair{code, level};
    }
    return std::nullopt;
  }

  // The keycode of a key: the layout's own, else a bound spare.
  std::optional<KeyCode> key_code(KeySym keysym) {
    if (auto code = bound_code(keysym)) return code;
    if (auto place = layout_place(keysym)) return place->first;
    return bind(keysym);
  }

  // Where a character can be typed: on a key of the layout without or with
  // Shift, else on a bound spare.
  std::optional<KeyPlace> character_place(KeySym keysym) {
    if (auto code = bound_code(keysym)) return KeyPlace{*code, false};
    if (auto place = layout_place(keysym); place && place->second <= 1) {
      return KeyPlace{place->first, place->second == 1};
    }
    auto spare = bind(keysym);
    if (!spare) return std::nullopt;
    return KeyPlace{*spare, false};
  }

  bool press_key(KeyCode code, bool down) {
    if (XTestFakeKeyEvent(display_.get(), code, down ? True : False, CurrentTime) == 0) {
      return false;
    }
    if (down && !is_held(code)) held_keys_.push_back(code);
    if (!down) std::erase(held_keys_, code);
    return true;
  }

  bool apply(const PointerMove& move) {
    return XTestFakeMotionEvent(display_.get(), DefaultScreen(display_.get()), move.x, move.y,
                                CurrentTime) != 0;
  }

  bool apply(const ButtonInput& input) {
    const unsigned button = x_button(input.button);
    if (XTestFakeButtonEvent(display_.get(), button, input.down ? True : False, CurrentTime) == 0) {
      return false;
    }
    if (input.down &&
        std::find(held_buttons_.begin(), held_buttons_.end(), button) == held_buttons_.end()) {
      held_buttons_.push_back(button);
    }
    if (!input.down) std::erase(held_buttons_, button);
    return true;
  }

  bool apply(const WheelInput& input) {
    const std::int32_t notches = wheel_.turn(input.delta);
    const unsigned button = notches > 0 ? Button4 : Button5;  // 4 scrolls up, 5 down
    for (std::int32_t i = 0; i < std::abs(notches); ++i) {
      if (XTestFakeButtonEvent(display_.get(), button, True, CurrentTime) == 0 ||
          XTestFakeButtonEvent(display_.get(), button, False, CurrentTime) == 0) {
        return false;
      }
    }
    return true;
  }

  bool apply(const KeyInput& input) {
    const KeySym keysym = x11::keysym_for_virtual_key(input.key);
    if (keysym == NoSymbol) return false;
    auto code = key_code(keysym);
    if (!code) return false;
    return press_key(*code, input.down);
  }

  bool apply(const CharacterInput& input) {
    if (!input.down) {
      if (!typing_ || typing_->character != input.character) return true;
      const Typing typing = *typing_;
      typing_.reset();
      if (!press_key(typing.code, false)) return false;
      if (typing.added_shift) return press_key(shift_keycode_, false);
      return true;
    }
    auto place = character_place(x11::keysym_for_character(input.character));
    if (!place) return false;
    bool added_shift = false;
    if (place->shift && shift_keycode_ != 0 && !is_held(shift_keycode_)) {
      if (!press_key(shift_keycode_, true)) return false;
      added_shift = true;
    }
    typing_ = Typing{input.character, place->code, added_shift};
    return press_key(place->code, true);
  }

  DisplayPtr display_;
  bool has_randr_ = false;
  int min_keycode_ = 8;
  int max_keycode_ = 255;
  KeyCode shift_keycode_ = 0;
  std::vector<KeyCode> spare_;
  std::vector<Binding> bindings_;
  std::uint64_t use_counter_ = 0;
  std::vector<KeyCode> held_keys_;
  std::vector<unsigned> held_buttons_;
  std::optional<Typing> typing_;
  WheelNotches wheel_;
};

// Opens an XTest connection to the display; nothing when there is no
// display or it cannot take synthetic input.
std::unique_ptr<XTestSession> open_session(const std::string& display_name) {
  DisplayPtr display(XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str()));
  if (!display) return nullptr;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor)) {
    return nullptr;
  }
  const bool has_randr = XRRQueryExtension(display.get(), &event_base, &error_base) != 0 &&
                         XRRQueryVersion(display.get(), &major, &minor) != 0 &&
                         (major > 1 || (major == 1 && minor >= 5));
  return std::make_unique<XTestSession>(std::move(display), has_randr);
}

// Connects on first use and tries again on later calls while the display
// cannot be reached; answers Unsupported meanwhile.
class X11Injector final : public InputInjector {
 public:
  explicit X11Injector(std::string display_name) : display_name_(std::move(display_name)) {}

  std::expected<ScreenMetrics, InputError> screen_metrics() override {
    if (!connect()) return std::unexpected(InputError::Unsupported);
    return session_->screen_metrics();
  }

  std::expected<void, InputError> perform(const InputOp& op) override {
    if (!connect()) return std::unexpected(InputError::Unsupported);
    return session_->perform(op);
  }

  void release_all() override {
    if (session_) session_->release_all();
  }

 private:
  bool connect() {
    if (!session_) session_ = open_session(display_name_);
    return session_ != nullptr;
  }

  std::string display_name_;
  std::unique_ptr<XTestSession> session_;
};

}  // namespace

std::unique_ptr<InputInjector> make_input_injector(std::string display_name) {
  return std::make_unique<X11Injector>(std::move(display_name));
}

}  // namespace ty::input_control
