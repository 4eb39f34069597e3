/*
 * Collects the screen areas the X server reports as drawn and folds them into a short list of
 * rectangles. A tracker holds one damage object on the root window: wait() sleeps until an event
 * is queued but leaves it there, and take() drains the queue, then queues the request that lets
 * the same areas be reported again.
 */
#include "x_damage.hpp"

#include <X11/extensions/Xdamage.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "x_error_trap.hpp"

namespace ty::screen_capture::x11 {
namespace {

// Beyond this many areas everything is merged into one: far more than a
// capture copies one by one.
constexpr std::size_t kMaxAreas = 32;

long area_of(const XRectangle& r) {
  return long{r.width} * r.height;
}

// Computed in int because a right edge such as 30000 + 10000 does not fit a short.
XRectangle bounding_box(const XRectangle& a, const XRectangle& b) {
  const int x0 = std::min<int>(a.x, b.x);
  const int y0 = std::min<int>(a.y, b.y);
  const int x1 = std::max(a.x + int{a.width}, b.x + int{b.width});
  const int y1 = std::max(a.y + int{a.height}, b.y + int{b.height});
  return {static_cast<short>(x0), static_cast<short>(y0), static_cast<unsigned short>(x1 - x0),
          static_cast<unsigned short>(y1 - y0)};
}

}  // namespace

void add_drawn_area(std::vector<XRectangle>& areas, XRectangle drawn) {
  if (drawn.width == 0 || drawn.height == 0) return;
  // A full list collapses into one box even if the new area would have merged with a neighbour.
  if (areas.size() >= kMaxAreas) {
    XRectangle all = drawn;
    for (const XRectangle& a : areas) all = bounding_box(all, a);
    areas.assign(1, all);
    return;
  }
  for (bool merged = true; merged;) {
    merged = false;
    for (std::size_t i = 0; i < areas.size(); ++i) {
      const XRectangle box = bounding_box(areas[i], drawn);
      // Two 100x100 areas at x 0 and 140 share a 240x100 box: 24000 is within 20000 + 4096, so
      // they merge. At x 0 and 200 the box is 30000 and they stay apart. Each merge removes an
      // entry, so the passes end.
      if (area_of(box) > area_of(areas[i]) + area_of(drawn) + kMergeSlackPixels) continue;
      drawn = box;
      areas.erase(areas.begin() + static_cast<std::ptrdiff_t>(i));
      merged = true;
      break;
    }
  }
  areas.push_back(drawn);
}

std::unique_ptr<DamageTracker> DamageTracker::create(Display* display) {
  int event_base = 0;
  int error_base = 0;
  if (XDamageQueryExtension(display, &event_base, &error_base) == 0) return nullptr;
  int major = 1;
  int minor = 1;
  if (XDamageQueryVersion(display, &major, &minor) == 0 || major < 1) return nullptr;
  XErrorTrap trap(display);
  // Every area newly added to the collected area is reported: at most once
  // per area between two takes, which clear it.
  const Damage damage =
      XDamageCreate(display, DefaultRootWindow(display), XDamageReportDeltaRectangles);
  // The id is allocated on the client, so only the sync tells whether the server accepted it.
  if (trap.sync_failed() || damage == 0) {
    if (damage != 0) XDamageDestroy(display, damage);
    return nullptr;
  }
  return std::make_unique<DamageTracker>(Made{}, display, damage, event_base);
}

DamageTracker::~DamageTracker() {
  XErrorTrap trap(display_);
  XDamageDestroy(display_, damage_);
}

std::vector<XRectangle> DamageTracker::take() {
  std::vector<XRectangle> areas;
  // Reads what the socket holds; the connection carries nothing but these
  // reports and replies.
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type != event_base_ + XDamageNotify) continue;
    add_drawn_area(areas, reinterpret_cast<const XDamageNotifyEvent&>(event).area);
  }
  // Passing None twice clears the whole collected area.
  XDamageSubtract(display_, damage_, None, None);
  return areas;
}

bool DamageTracker::wait(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + timeout;
  for (;;) {
    // Reads what the socket holds without blocking.
    if (XEventsQueued(display_, QueuedAfterReading) > 0) return true;
    // Rounded up, so that a remaining 0.4 ms polls for 1 ms instead of spinning with a zero
    // timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd socket{ConnectionNumber(display_), POLLIN, 0};
    // An interrupted poll retries with the time left; other errors sleep out the timeout, so a
    // caller's loop does not spin.
    if (poll(&socket, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      std::this_thread::sleep_until(until);
      return false;
    }
  }
}

}  // namespace ty::screen_capture::x11
