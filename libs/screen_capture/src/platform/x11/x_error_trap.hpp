#pragma once
// Turns X protocol errors on one connection into a value the caller checks,
// instead of Xlib's default reaction (printing and ending the process).
#include <X11/Xlib.h>

namespace ty::screen_capture::x11 {

// While a trap is alive, X errors of its display on this thread are recorded
// in it; errors of other displays go to the handler installed before ours.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Waits for every request sent so far and tells whether any of them failed.
  [[nodiscard]] bool sync_failed();

 private:
  friend int handle_x_error(Display*, XErrorEvent*);
  Display* display_;
  XErrorTrap* outer_;
  unsigned char error_code_ = 0;
};

}  // namespace ty::screen_capture::x11
