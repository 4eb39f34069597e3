#pragma once
// What was drawn on the screen between two looks, from the X DAMAGE extension:
// the server reports each area of the root window (its children included)
// that is newly drawn since the collected area was last cleared, as an event
// on the connection, so neither the wait nor the take needs a round trip.
#include <X11/Xlib.h>

#include <chrono>
#include <memory>
#include <vector>

namespace ty::screen_capture::x11 {

// Areas closer than this many pixels of slack are merged into their bounding
// box: a drawing of many small neighbouring pieces is copied as one area.
inline constexpr long kMergeSlackPixels = 64 * 64;

// Adds a drawn area to a few areas that cover everything drawn: it is merged
// with any area whose common bounding box wastes at most the slack, again and
// again while the grown area reaches another one.
void add_drawn_area(std::vector<XRectangle>& areas, XRectangle drawn);

class DamageTracker {
 public:
  // Nothing when the display has no usable DAMAGE extension.
  static std::unique_ptr<DamageTracker> create(Display* display);
  ~DamageTracker();
  DamageTracker(const DamageTracker&) = delete;
  DamageTracker& operator=(const DamageTracker&) = delete;

  // The areas (root coordinates) reported since the last call or since the
  // tracker was made, merged as add_drawn_area does, and the request that
  // clears the collected area is queued. It goes out with the caller's next
  // request; whatever is drawn before the server takes it is in a copy made
  // after it, whatever is drawn later is reported again. An X error trap
  // must be active until a reply has come after it.
  std::vector<XRectangle> take();

  // Waits up to `timeout` for a report of something drawn after the last
  // take(); true when it came.
  bool wait(std::chrono::milliseconds timeout);

 private:
  struct Made {};  // only create() makes trackers

 public:
  DamageTracker(Made, Display* display, unsigned long damage, int event_base)
      : display_(display), damage_(damage), event_base_(event_base) {}

 private:
  Display* display_;
  unsigned long damage_;  // Damage
  int event_base_;
};

}  // namespace ty::screen_capture::x11
