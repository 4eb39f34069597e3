#include "x_damage.hpp"

#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <poll.h>

#include <cerrno>
#include <thread>

#include "x_error_trap.hpp"

namespace ty::screen_capture::x11 {

std::unique_ptr<DamageTracker> DamageTracker::create(Display* display) {
  int event_base = 0;
  int error_base = 0;
  if (XDamageQueryExtension(display, &event_base, &error_base) == 0) return nullptr;
  int major = 1;
  int minor = 1;
  if (XDamageQueryVersion(display, &major, &minor) == 0 || major < 1) return nullptr;
  XErrorTrap trap(display);
  // Reported only when the area turns from empty to non-empty: at most one
  // event per take(), which drains it.
  const Damage damage = XDamageCreate(display, DefaultRootWindow(display), XDamageReportNonEmpty);
  const XserverRegion region = XFixesCreateRegion(display, nullptr, 0);
  if (trap.sync_failed() || damage == 0 || region == 0) {
    if (damage != 0) XDamageDestroy(display, damage);
    if (region != 0) XFixesDestroyRegion(display, region);
    return nullptr;
  }
  return std::make_unique<DamageTracker>(Made{}, display, damage, region);
}

DamageTracker::~DamageTracker() {
  XErrorTrap trap(display_);
  XDamageDestroy(display_, damage_);
  XFixesDestroyRegion(display_, region_);
}

std::optional<std::vector<XRectangle>> DamageTracker::take() {
  // Notices that came before this take are covered by it; dropped first, so
  // that one sent after the subtraction stays for wait().
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
  }
  XErrorTrap trap(display_);
  XDamageSubtract(display_, damage_, None, region_);
  int count = 0;
  XRectangle* rects = XFixesFetchRegion(display_, region_, &count);
  if (rects == nullptr && count != 0) return std::nullopt;
  std::vector<XRectangle> out(rects, rects + (rects != nullptr ? count : 0));
  if (rects != nullptr) XFree(rects);
  if (trap.sync_failed()) return std::nullopt;
  return out;
}

bool DamageTracker::wait(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + timeout;
  for (;;) {
    // Reads what the socket holds without blocking; the connection carries
    // nothing but these notices.
    if (XEventsQueued(display_, QueuedAfterReading) > 0) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd socket{ConnectionNumber(display_), POLLIN, 0};
    if (poll(&socket, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      std::this_thread::sleep_until(until);
      return false;
    }
  }
}

}  // namespace ty::screen_capture::x11
