#include "x_error_trap.hpp"

#include <mutex>

namespace ty::screen_capture::x11 {
namespace {

// The innermost trap of this thread; Xlib calls the error handler on the
// thread that reads the failing reply, which is the one that sent the request.
thread_local XErrorTrap* active_trap = nullptr;

struct HandlerChain {
  std::once_flag installed;
  XErrorHandler previous = nullptr;
};

HandlerChain& chain() {
  static HandlerChain instance;
  return instance;
}

}  // namespace

int handle_x_error(Display* display, XErrorEvent* event) {
  for (XErrorTrap* trap = active_trap; trap != nullptr; trap = trap->outer_) {
    if (trap->display_ == display) {
      if (trap->error_code_ == 0) trap->error_code_ = event->error_code;
      return 0;
    }
  }
  XErrorHandler previous = chain().previous;
  return previous != nullptr ? previous(display, event) : 0;
}

XErrorTrap::XErrorTrap(Display* display) : display_(display), outer_(active_trap) {
  std::call_once(chain().installed, [] { chain().previous = XSetErrorHandler(handle_x_error); });
  active_trap = this;
}

namespace {

// Waits for the server to process every request sent so far. When the reply
// of the last one has been read already, every error before it has arrived
// too and no round trip is needed.
void settle(Display* display) {
  if (LastKnownRequestProcessed(display) + 1 != NextRequest(display)) XSync(display, False);
}

}  // namespace

XErrorTrap::~XErrorTrap() {
  settle(display_);
  active_trap = outer_;
}

bool XErrorTrap::sync_failed() {
  settle(display_);
  return error_code_ != 0;
}

}  // namespace ty::screen_capture::x11
