/*
 * Holds one X connection for the lifetime of the object and issues its requests over it. A picture
 * goes up by creating and mapping a window, waiting for its exposure and then copying the pixels
 * in; put() can repaint that window later. The drawing, pointer and monitor calls end in XSync, so
 * the server has processed them before the caller captures anything.
 */
#pragma once
// A test X client on a private Xvfb: shows windows with known pictures, moves
// the pointer with XTest and sets RandR monitors (which live as long as this
// client stays connected).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ty/screen_capture/captured_frame.hpp"

namespace ty::screen_capture::testing {

struct CursorShot {
  int x = 0, y = 0, xhot = 0, yhot = 0, width = 0, height = 0;
  std::vector<std::uint32_t> argb;
};

class XTestClient {
 public:
  explicit XTestClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) throw std::runtime_error("cannot open " + display);
  }
  ~XTestClient() { XCloseDisplay(display_); }
  // A copy would close the same connection a second time.
  XTestClient(const XTestClient&) = delete;
  XTestClient& operator=(const XTestClient&) = delete;

  Display* display() const { return display_; }

  // A borderless, unmanaged window at (x, y) showing the frame's pixels.
  Window show(int x, int y, const CapturedFrame& picture) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0;
    Window window = XCreateWindow(display_, DefaultRootWindow(display_), x, y, picture.width,
                                  picture.height, 0, CopyFromParent, InputOutput, CopyFromParent,
                                  CWOverrideRedirect | CWBackPixel, &attributes);
    // Selected before mapping; otherwise the Expose event could be missed and the wait below would
    // never end.
    XSelectInput(display_, window, ExposureMask);
    XMapRaised(display_, window);
    XEvent event;
    XWindowEvent(display_, window, ExposureMask, &event);  // blocks until the window is shown
    // Drawn only after exposure, since pixels sent to an unmapped window are lost.
    put(window, 0, 0, picture);
    return window;
  }

  // Expects 4 bytes per pixel in rows without padding: a picture 10 wide has a stride of 40 bytes.
  void put(Window window, int x, int y, const CapturedFrame& picture) {
    std::vector<std::uint8_t> copy = picture.pixels;
    XImage* image = XCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)), 24,
                                 ZPixmap, 0, reinterpret_cast<char*>(copy.data()), picture.width,
                                 picture.height, 32, static_cast<int>(picture.width * 4));
    image->byte_order = LSBFirst;
    GC gc = XCreateGC(display_, window, 0, nullptr);
    XPutImage(display_, window, gc, image, 0, 0, x, y, picture.width, picture.height);
    XFreeGC(display_, gc);
    // XDestroyImage would otherwise call free() on the vector's memory.
    image->data = nullptr;  // owned by the vector
    XDestroyImage(image);
    XSync(display_, False);
  }

  void move_pointer(int x, int y) {
    XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, 0);
    XSync(display_, False);
  }

  CursorShot cursor() {
    XFixesCursorImage* image = XFixesGetCursorImage(display_);
    if (image == nullptr) throw std::runtime_error("no cursor image");
    CursorShot shot{image->x, image->y, image->xhot, image->yhot, image->width, image->height, {}};
    for (int i = 0; i < image->width * image->height; ++i) {
      // Xlib stores each 32-bit ARGB pixel in an unsigned long, which is 8 bytes on 64-bit Linux,
      // so the array is narrowed element by element.
      shot.argb.push_back(static_cast<std::uint32_t>(image->pixels[i]));
    }
    XFree(image);
    return shot;
  }

  void add_monitor(const char* name, int x, int y, int width, int height, bool primary) {
    // Zero outputs: the monitor is a plain rectangle of the screen, tied to no real output.
    XRRMonitorInfo* monitor = XRRAllocateMonitor(display_, 0);
    monitor->name = XInternAtom(display_, name, False);
    monitor->x = x;
    monitor->y = y;
    monitor->width = width;
    monitor->height = height;
    // Physical size in millimetres, at 4 pixels each: 1920 pixels give 480 mm.
    monitor->mwidth = width / 4;
    monitor->mheight = height / 4;
    monitor->primary = primary;
    XRRSetMonitor(display_, DefaultRootWindow(display_), monitor);
    XRRFreeMonitors(monitor);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

}  // namespace ty::screen_capture::testing
