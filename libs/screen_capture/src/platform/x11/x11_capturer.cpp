// Screen capture on X11: monitors from XRandR, the root window copied through
// shared memory (XShm) or, where that is unavailable, XGetImage, and the
// cursor image from XFixes blended in at its hot spot.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "cursor_blend.hpp"
#include "ty/core/logging/log.hpp"
#include "ty/screen_capture/capturer.hpp"
#include "x11_capturer.hpp"
#include "x_error_trap.hpp"

namespace ty::screen_capture {
namespace x11 {
namespace {

constexpr std::string_view kLogTarget = "ty_screen_capture::capture";

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
struct XFreeDeleter {
  void operator()(void* data) const { XFree(data); }
};
struct ImageDeleter {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

// X11 pixels are 32 bits, least significant byte first, blue in the low byte:
// blue, green, red, padding in memory, which is the layout of CapturedFrame.
bool is_bgrx(const XImage& image) {
  return image.bits_per_pixel == 32 && image.byte_order == LSBFirst &&
         image.red_mask == 0xFF0000 && image.green_mask == 0x00FF00 && image.blue_mask == 0x0000FF;
}

// Copies the image into `frame`, reusing its buffer.
void copy_rows(const XImage& image, CapturedFrame& frame) {
  frame.width = static_cast<std::uint32_t>(image.width);
  frame.height = static_cast<std::uint32_t>(image.height);
  const std::size_t row_bytes = std::size_t{frame.width} * 4;
  const auto* data = reinterpret_cast<const std::uint8_t*>(image.data);
  frame.pixels.resize(row_bytes * frame.height);
  if (static_cast<std::size_t>(image.bytes_per_line) == row_bytes) {
    std::memcpy(frame.pixels.data(), data, row_bytes * frame.height);
    return;
  }
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    std::memcpy(frame.pixels.data() + y * row_bytes, data + std::size_t{y} * image.bytes_per_line,
                row_bytes);
  }
}

// A shared-memory image of one size, attached to the X server; reused for
// every frame of that size.
class ShmImage {
 public:
  explicit ShmImage(Display* display) : display_(display) { info_.shmid = -1; }

  // A segment of the given size attached to the server, or nothing when
  // shared memory cannot be used with this display.
  static std::unique_ptr<ShmImage> create(Display* display, int width, int height) {
    auto shm = std::make_unique<ShmImage>(display);
    const int screen = DefaultScreen(display);
    shm->image_ = XShmCreateImage(display, DefaultVisual(display, screen),
                                  static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap,
                                  nullptr, &shm->info_, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height));
    if (shm->image_ == nullptr) return nullptr;
    const std::size_t bytes = std::size_t(shm->image_->bytes_per_line) * shm->image_->height;
    shm->info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm->info_.shmid < 0) return nullptr;
    void* address = shmat(shm->info_.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(shm->info_.shmid, IPC_RMID, nullptr);
      shm->info_.shmid = -1;
      return nullptr;
    }
    shm->info_.shmaddr = shm->image_->data = static_cast<char*>(address);
    shm->info_.readOnly = False;
    {
      XErrorTrap trap(display);
      const bool attached = XShmAttach(display, &shm->info_) && !trap.sync_failed();
      // Marked for removal once both sides are attached, so the segment goes
      // away with the last detach even if this process dies.
      shmctl(shm->info_.shmid, IPC_RMID, nullptr);
      if (!attached) return nullptr;
    }
    shm->attached_ = true;
    return shm;
  }

  ~ShmImage() {
    if (attached_) XShmDetach(display_, &info_);
    if (image_ != nullptr) XDestroyImage(image_);  // frees the structure, not the segment
    if (info_.shmaddr != nullptr) shmdt(info_.shmaddr);
    if (info_.shmid >= 0 && !attached_) shmctl(info_.shmid, IPC_RMID, nullptr);
  }
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;

  XImage& image() { return *image_; }

 private:
  Display* display_;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
};

class X11Capturer final : public ScreenCapturer {
 public:
  X11Capturer(std::string display_name, bool allow_shm)
      : display_name_(std::move(display_name)), allow_shm_(allow_shm) {}
  ~X11Capturer() override {
    shm_.reset();  // detach before the connection closes
  }

  std::expected<std::vector<MonitorInfo>, CaptureError> list_monitors() override {
    if (!connect()) return std::unexpected(CaptureError::ScreenSize);
    Display* display = display_.get();
    const Window root = DefaultRootWindow(display);
    std::vector<MonitorInfo> monitors;
    if (has_randr_) {
      XErrorTrap trap(display);
      int count = 0;
      std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> list(
          XRRGetMonitors(display, root, True, &count), &XRRFreeMonitors);
      if (trap.sync_failed()) return std::unexpected(CaptureError::ScreenSize);
      for (int i = 0; list && i < count; ++i) {
        const XRRMonitorInfo& m = list.get()[i];
        monitors.push_back({static_cast<std::uint32_t>(monitors.size()),
                            static_cast<std::uint32_t>(std::max(1, m.width)),
                            static_cast<std::uint32_t>(std::max(1, m.height)), m.x, m.y,
                            m.primary != 0});
      }
    }
    if (monitors.empty()) {
      // Without RandR monitors the root window is the one monitor.
      const int screen = DefaultScreen(display);
      monitors.push_back({0, static_cast<std::uint32_t>(std::max(1, DisplayWidth(display, screen))),
                          static_cast<std::uint32_t>(std::max(1, DisplayHeight(display, screen))),
                          0, 0, true});
    }
    return monitors;
  }

  std::expected<CapturedFrame, CaptureError> capture_rect(const CaptureRect& rect) override {
    CapturedFrame frame;
    if (auto copied = capture_rect_into(rect, frame); !copied) {
      return std::unexpected(copied.error());
    }
    return frame;
  }

  std::expected<void, CaptureError> capture_rect_into(const CaptureRect& rect,
                                                      CapturedFrame& frame) override {
    if (!connect()) return std::unexpected(CaptureError::CopyFailed);
    Display* display = display_.get();
    const int screen = DefaultScreen(display);
    // The root window must contain the rectangle, or the server refuses the copy.
    const std::int64_t right = std::int64_t{rect.left} + rect.width;
    const std::int64_t bottom = std::int64_t{rect.top} + rect.height;
    if (rect.left < 0 || rect.top < 0 || rect.width == 0 || rect.height == 0 ||
        right > DisplayWidth(display, screen) || bottom > DisplayHeight(display, screen)) {
      return std::unexpected(CaptureError::CopyFailed);
    }
    bool copied = use_shm_ && capture_shm(rect, frame);
    if (!copied) copied = capture_get_image(rect, frame);
    if (!copied) return std::unexpected(CaptureError::CopyFailed);
    if (has_xfixes_) draw_cursor(frame, rect);
    return {};
  }

 private:
  bool connect() {
    if (display_) return true;
    Display* display = XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str());
    if (display == nullptr) return false;
    display_.reset(display);
    int event_base = 0;
    int error_base = 0;
    has_randr_ = XRRQueryExtension(display, &event_base, &error_base) != 0;
    if (has_randr_) {
      int major = 0;
      int minor = 0;
      has_randr_ = XRRQueryVersion(display, &major, &minor) != 0 &&
                   (major > 1 || (major == 1 && minor >= 5));
    }
    has_xfixes_ = XFixesQueryExtension(display, &event_base, &error_base) != 0;
    if (has_xfixes_) {
      int major = 4;
      int minor = 0;
      has_xfixes_ = XFixesQueryVersion(display, &major, &minor) != 0 && major >= 1;
    }
    use_shm_ = allow_shm_ && XShmQueryExtension(display) != 0;
    return true;
  }

  bool capture_shm(const CaptureRect& rect, CapturedFrame& frame) {
    Display* display = display_.get();
    const int width = static_cast<int>(rect.width);
    const int height = static_cast<int>(rect.height);
    if (!shm_ || shm_->image().width != width || shm_->image().height != height) {
      shm_.reset();
      shm_ = ShmImage::create(display, width, height);
      if (!shm_) {
        use_shm_ = false;
        core::log_info(kLogTarget, "shared memory capture unavailable, using XGetImage");
        return false;
      }
    }
    XErrorTrap trap(display);
    const bool copied = XShmGetImage(display, DefaultRootWindow(display), &shm_->image(),
                                     rect.left, rect.top, AllPlanes) != 0;
    if (!copied || trap.sync_failed() || !is_bgrx(shm_->image())) return false;
    copy_rows(shm_->image(), frame);
    return true;
  }

  bool capture_get_image(const CaptureRect& rect, CapturedFrame& frame) {
    Display* display = display_.get();
    XErrorTrap trap(display);
    ImagePtr image(XGetImage(display, DefaultRootWindow(display), rect.left, rect.top,
                             rect.width, rect.height, AllPlanes, ZPixmap));
    if (!image || trap.sync_failed() || !is_bgrx(*image)) return false;
    copy_rows(*image, frame);
    return true;
  }

  void draw_cursor(CapturedFrame& frame, const CaptureRect& rect) {
    Display* display = display_.get();
    XErrorTrap trap(display);
    std::unique_ptr<XFixesCursorImage, XFreeDeleter> cursor(XFixesGetCursorImage(display));
    if (!cursor || trap.sync_failed()) return;
    CursorImage& image = cursor_;  // its buffer is kept from frame to frame
    image.x = std::int64_t{cursor->x} - rect.left - cursor->xhot;
    image.y = std::int64_t{cursor->y} - rect.top - cursor->yhot;
    image.width = cursor->width;
    image.height = cursor->height;
    image.argb.resize(std::size_t{image.width} * image.height);
    // XFixes hands 32-bit ARGB values in unsigned longs.
    for (std::size_t i = 0; i < image.argb.size(); ++i) {
      image.argb[i] = static_cast<std::uint32_t>(cursor->pixels[i]);
    }
    blend_cursor(frame, image);
  }

  std::string display_name_;
  bool allow_shm_;
  std::unique_ptr<Display, DisplayCloser> display_;
  std::unique_ptr<ShmImage> shm_;
  CursorImage cursor_;
  bool has_randr_ = false;
  bool has_xfixes_ = false;
  bool use_shm_ = false;
};

}  // namespace

std::unique_ptr<ScreenCapturer> make_x11_capturer(std::string display_name, bool allow_shm) {
  return std::make_unique<X11Capturer>(std::move(display_name), allow_shm);
}

}  // namespace x11

std::unique_ptr<ScreenCapturer> make_screen_capturer(std::string display_name) {
  return x11::make_x11_capturer(std::move(display_name), true);
}

}  // namespace ty::screen_capture
