#pragma once
// What was drawn on the screen between two looks, from the X DAMAGE extension:
// the server collects the changed area of the root window (its children
// included) and hands it over on request.
#include <X11/Xlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace ty::screen_capture::x11 {

class DamageTracker {
 public:
  // Nothing when the display has no usable DAMAGE extension.
  static std::unique_ptr<DamageTracker> create(Display* display);
  ~DamageTracker();
  DamageTracker(const DamageTracker&) = delete;
  DamageTracker& operator=(const DamageTracker&) = delete;

  // The rectangles (root coordinates) drawn since the last call or since the
  // tracker was made, and the collected area starts over empty. Nothing when
  // the server could not be asked.
  std::optional<std::vector<XRectangle>> take();

  // Waits up to `timeout` for the server's notice that something was drawn
  // after the last take(); true when it came.
  bool wait(std::chrono::milliseconds timeout);

 private:
  struct Made {};  // only create() makes trackers

 public:
  DamageTracker(Made, Display* display, unsigned long damage, unsigned long region)
      : display_(display), damage_(damage), region_(region) {}

 private:
  Display* display_;
  unsigned long damage_;  // Damage
  unsigned long region_;  // XserverRegion
};

}  // namespace ty::screen_capture::x11
