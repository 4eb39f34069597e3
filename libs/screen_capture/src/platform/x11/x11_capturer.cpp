// Screen capture on X11: monitors from XRandR, the root window copied through
// shared memory (XShm) or, where that is unavailable, XGetImage, and the
// cursor image from XFixes blended in at its hot spot. A stream of captures
// into one kept frame copies only what the DAMAGE extension reports as drawn.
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
#include <utility>

#include "cursor_blend.hpp"
#include "strip_turns.hpp"
#include "ty/core/logging/log.hpp"
#include "ty/screen_capture/capturer.hpp"
#include "ty/screen_capture/tile_hash_copy.hpp"
#include "worker_thread.hpp"
#include "x11_capturer.hpp"
#include "x_damage.hpp"
#include "x_error_trap.hpp"
#include "x_strip_copy.hpp"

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
  return image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.red_mask == 0xFF0000 &&
         image.green_mask == 0x00FF00 && image.blue_mask == 0x0000FF;
}

// Copies the image into `frame`, reusing its buffer; with `hashing`, hashes
// the tiles on the way.
void copy_rows(const XImage& image, CapturedFrame& frame, TileHashCopy* hashing) {
  frame.width = static_cast<std::uint32_t>(image.width);
  frame.height = static_cast<std::uint32_t>(image.height);
  const std::size_t row_bytes = std::size_t{frame.width} * 4;
  const auto* data = reinterpret_cast<const std::uint8_t*>(image.data);
  frame.pixels.resize(row_bytes * frame.height);
  if (hashing != nullptr) {
    hashing->start(frame.width, frame.height);
    hashing->copy_rows(data, static_cast<std::size_t>(image.bytes_per_line), frame.height,
                       frame.pixels.data());
    return;
  }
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
    shm->image_ =
        XShmCreateImage(display, DefaultVisual(display, screen),
                        static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap, nullptr,
                        &shm->info_, static_cast<unsigned>(width), static_cast<unsigned>(height));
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

  // Copies an area of the root window, at most as large as the image, through
  // the start of the segment into `frame` at (to_x, to_y). Errors are the
  // caller's to collect (an XErrorTrap around the calls).
  bool copy_area(const XRectangle& area, CapturedFrame& frame, std::uint32_t to_x,
                 std::uint32_t to_y) {
    const int screen = DefaultScreen(display_);
    XImage* part = XShmCreateImage(display_, DefaultVisual(display_, screen),
                                   static_cast<unsigned>(DefaultDepth(display_, screen)), ZPixmap,
                                   info_.shmaddr, &info_, area.width, area.height);
    if (part == nullptr) return false;
    std::unique_ptr<XImage, ImageDeleter> owned(part);  // frees the structure only
    if (XShmGetImage(display_, DefaultRootWindow(display_), part, area.x, area.y, AllPlanes) == 0 ||
        !is_bgrx(*part)) {
      return false;
    }
    const std::size_t row_bytes = std::size_t{area.width} * 4;
    const std::size_t stride = std::size_t{frame.width} * 4;
    for (std::uint32_t y = 0; y < area.height; ++y) {
      std::memcpy(frame.pixels.data() + (to_y + y) * stride + std::size_t{to_x} * 4,
                  part->data + std::size_t{y} * part->bytes_per_line, row_bytes);
    }
    return true;
  }

 private:
  Display* display_;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
};

// Pixels of a frame that the cursor was drawn over, to put back before the
// frame is brought up to date.
struct CursorUnderlay {
  CaptureRect area{0, 0, 0, 0};  // frame coordinates; empty when nothing was drawn
  std::vector<std::uint8_t> pixels;
};

// The frame a stream of captures keeps up to date: the buffer, the rectangle
// and how many frames since the last whole copy.
struct TrackedFrame {
  const CapturedFrame* frame = nullptr;
  const std::uint8_t* data = nullptr;
  CaptureRect rect;
  std::uint32_t partial_frames = 0;
};

// At most this many areas are copied one by one; more become their bounding box.
constexpr std::size_t kMaxCopiedAreas = 8;
// A whole copy now and then, so that nothing the server left out stays stale.
constexpr std::uint32_t kWholeCopyEvery = 60;

class X11Capturer final : public ScreenCapturer {
 public:
  X11Capturer(std::string display_name, bool allow_shm)
      : display_name_(std::move(display_name)), allow_shm_(allow_shm) {}
  ~X11Capturer() override {
    worker_.wait_idle();
    shm_.reset();  // detach before the connection closes
    strips_.reset();
    damage_.reset();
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
    tracked_ = {};
    if (!connect() || !fits_screen(rect)) return std::unexpected(CaptureError::CopyFailed);
    if (!copy_whole(rect, frame, nullptr, nullptr)) {
      return std::unexpected(CaptureError::CopyFailed);
    }
    if (has_xfixes_) draw_cursor(frame, rect, nullptr);
    return {};
  }

  bool wait_for_change(std::chrono::milliseconds timeout) override {
    if (!damage_) return ScreenCapturer::wait_for_change(timeout);
    return damage_->wait(timeout);
  }

  bool reports_changes() override { return damage_ != nullptr; }

  std::expected<void, CaptureError> capture_changes_into(const CaptureRect& rect,
                                                         CapturedFrame& frame,
                                                         ChangedArea& changed) override {
    changed.whole = true;
    changed.rects.clear();
    changed.tile_hashes.clear();
    const TrackedFrame last = std::exchange(tracked_, TrackedFrame{});
    if (!connect() || !fits_screen(rect)) return std::unexpected(CaptureError::CopyFailed);
    // What was drawn is taken before anything is copied: whatever is drawn
    // during the copy is in the next take. The trap stays until the copies'
    // replies, which follow the request that clears the collected area.
    XErrorTrap trap(display_.get());
    std::optional<std::vector<XRectangle>> damaged;
    if (damage_) damaged = damage_->take();
    const bool continues = damaged && last.frame == &frame && last.data == frame.pixels.data() &&
                           last.rect == rect && frame.width == rect.width &&
                           frame.height == rect.height &&
                           frame.pixels.size() == std::size_t{rect.width} * rect.height * 4 &&
                           last.partial_frames + 1 < kWholeCopyEvery;
    std::uint32_t partial_frames = 0;
    if (continues) {
      if (auto areas = areas_to_copy(*damaged, rect)) {
        put_back_underlay(frame, changed.rects);
        if (copy_areas(*areas, rect, frame)) {
          changed.whole = false;
          for (const XRectangle& a : *areas) {
            changed.rects.push_back({a.x - rect.left, a.y - rect.top, a.width, a.height});
          }
          partial_frames = last.partial_frames + 1;
        }
      }
    }
    if (changed.whole) {
      changed.rects.clear();
      if (!copy_whole(rect, frame, &hashing_, changed.listener)) {
        return std::unexpected(CaptureError::CopyFailed);
      }
    }
    if (has_xfixes_ && !std::exchange(cursor_drawn_, false)) {
      draw_cursor(frame, rect, changed.whole ? nullptr : &changed.rects);
    }
    if (changed.whole && hashing_.complete()) {
      // The tiles the cursor was drawn over are hashed again.
      rehash_under_cursor(frame, hashing_.hashes());
      changed.tile_hashes.assign(hashing_.hashes().begin(), hashing_.hashes().end());
    }
    tracked_ = {&frame, frame.pixels.data(), rect, partial_frames};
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
    damage_ = DamageTracker::create(display);
    return true;
  }

  // The shared-memory image of the rectangle's size; false (and no shared
  // memory from now on) when it cannot be made.
  bool shm_image_for(const CaptureRect& rect) {
    const int width = static_cast<int>(rect.width);
    const int height = static_cast<int>(rect.height);
    if (shm_ && shm_->image().width == width && shm_->image().height == height) return true;
    shm_.reset();
    shm_ = ShmImage::create(display_.get(), width, height);
    if (shm_) return true;
    use_shm_ = false;
    core::log_info(kLogTarget, "shared memory capture unavailable, using XGetImage");
    return false;
  }

  bool capture_shm(const CaptureRect& rect, CapturedFrame& frame, TileHashCopy* hashing) {
    Display* display = display_.get();
    if (!shm_image_for(rect)) return false;
    XErrorTrap trap(display);
    const bool copied = XShmGetImage(display, DefaultRootWindow(display), &shm_->image(), rect.left,
                                     rect.top, AllPlanes) != 0;
    if (!copied || trap.sync_failed() || !is_bgrx(shm_->image())) return false;
    copy_rows(shm_->image(), frame, hashing);
    return true;
  }

  bool capture_get_image(const CaptureRect& rect, CapturedFrame& frame, TileHashCopy* hashing) {
    Display* display = display_.get();
    XErrorTrap trap(display);
    ImagePtr image(XGetImage(display, DefaultRootWindow(display), rect.left, rect.top, rect.width,
                             rect.height, AllPlanes, ZPixmap));
    if (!image || trap.sync_failed() || !is_bgrx(*image)) return false;
    copy_rows(*image, frame, hashing);
    return true;
  }

  // Draws the cursor in (the one fetched before the copy, if any); with
  // `changed`, also notes the area it covers.
  void draw_cursor(CapturedFrame& frame, const CaptureRect& rect,
                   std::vector<CaptureRect>* changed) {
    if (!std::exchange(cursor_fetched_, false) && !fetch_cursor(rect)) return;
    keep_underlay(frame, cursor_);
    if (changed != nullptr && underlay_.area.width != 0) changed->push_back(underlay_.area);
    blend_cursor(frame, cursor_);
  }

  // The cursor's image and place in the rectangle's coordinates, into
  // `cursor_`; a round trip to the server.
  bool fetch_cursor(const CaptureRect& rect) {
    Display* display = display_.get();
    XErrorTrap trap(display);
    std::unique_ptr<XFixesCursorImage, XFreeDeleter> cursor(XFixesGetCursorImage(display));
    if (!cursor || trap.sync_failed()) return false;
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
    return true;
  }

  // The root window must contain the rectangle, or the server refuses the copy.
  bool fits_screen(const CaptureRect& rect) {
    Display* display = display_.get();
    const int screen = DefaultScreen(display);
    const std::int64_t right = std::int64_t{rect.left} + rect.width;
    const std::int64_t bottom = std::int64_t{rect.top} + rect.height;
    return rect.left >= 0 && rect.top >= 0 && rect.width != 0 && rect.height != 0 &&
           right <= DisplayWidth(display, screen) && bottom <= DisplayHeight(display, screen);
  }

  // With `hashing`, the tiles are hashed as they are copied; with
  // `listener` as well, it is told of the rows as they become final.
  bool copy_whole(const CaptureRect& rect, CapturedFrame& frame, TileHashCopy* hashing,
                  RowsListener* listener) {
    underlay_.area = {0, 0, 0, 0};
    cursor_drawn_ = false;
    if (hashing != nullptr) hashing->start(0, 0);
    // The areas copied after a whole copy go through the shared-memory image.
    if (use_shm_ && shm_image_for(rect) && copy_in_strips(rect, frame, hashing, listener)) {
      return true;
    }
    bool copied = use_shm_ && capture_shm(rect, frame, hashing);
    if (!copied) copied = capture_get_image(rect, frame, hashing);
    return copied;
  }

  // A whole copy in strips on the second connection, each strip copied into
  // the frame (and hashed) while the server copies the next.
  bool copy_in_strips(const CaptureRect& rect, CapturedFrame& frame, TileHashCopy* hashing,
                      RowsListener* listener) {
    if (!strips_tried_) {
      strips_tried_ = true;
      strips_ = StripCopy::create(display_name_);
    }
    if (!strips_) return false;
    // What this connection sent before (the clearing of the drawn area) must
    // reach the server before the copy on the other one: the cursor is
    // fetched now, its round trip making sure of that.
    cursor_fetched_ = has_xfixes_ && fetch_cursor(rect);
    if (!has_xfixes_) {
      XErrorTrap trap(display_.get());
      (void)trap.sync_failed();
    }
    frame.width = rect.width;
    frame.height = rect.height;
    const std::size_t row_bytes = std::size_t{rect.width} * 4;
    frame.pixels.resize(row_bytes * rect.height);
    if (hashing != nullptr) hashing->start(rect.width, rect.height);
    const StripCopy::StripHandler copy_strip = [&frame, hashing, row_bytes](
                                                   std::uint32_t top, std::uint32_t rows,
                                                   const std::uint8_t* pixels, std::size_t stride) {
      if (hashing != nullptr) {
        hashing->copy_rows(pixels, stride, rows, frame.pixels.data());
        return;
      }
      for (std::uint32_t y = 0; y < rows; ++y) {
        std::memcpy(frame.pixels.data() + (top + y) * row_bytes, pixels + y * stride, row_bytes);
      }
    };
    // A listener gets the rows as they come only when the cursor can be
    // drawn into them first.
    const bool ahead = listener != nullptr && (cursor_fetched_ || !has_xfixes_);
    const bool copied = ahead ? copy_strips_ahead(rect, frame, copy_strip, *listener)
                              : strips_->copy(rect, copy_strip);
    if (!copied) {
      cursor_fetched_ = false;
      cursor_drawn_ = false;
      if (hashing != nullptr) hashing->start(0, 0);
      // Without a working connection the copies go through the main one.
      if (strips_->broken()) strips_.reset();
    }
    return copied;
  }

  // The strips are received, copied and hashed on the worker thread while
  // this one draws the cursor into the rows that have arrived and hands them
  // to the listener; when it has nothing to hand over before the worker is
  // running, this thread takes a strip itself. The cursor is drawn here, so
  // no later drawing is needed.
  bool copy_strips_ahead(const CaptureRect& rect, CapturedFrame& frame,
                         const StripCopy::StripHandler& copy_strip, RowsListener& listener) {
    if (!strips_->request(rect)) return false;
    const std::uint64_t copy = turns_.start(*strips_, copy_strip);
    worker_.run([this, copy] { turns_.help(copy); });
    if (has_xfixes_) start_underlay(frame, cursor_);
    std::uint32_t told = 0;
    std::uint32_t spins = 0;
    for (;;) {
      const StripTurns::Progress progress = turns_.progress();
      if (progress.rows > told) {
        if (has_xfixes_) draw_cursor_rows(frame, told, progress.rows);
        told = progress.rows;
        listener.rows_final(frame, told);
        continue;
      }
      if (progress.over) break;
      if (turns_.helped()) {
        turns_.wait_beyond(progress);
      } else if (turns_.take(copy) == StripTurns::Turn::Busy) {
        relax(spins);
      }
    }
    if (!turns_.end()) {
      listener.rows_dropped();
      return false;
    }
    cursor_fetched_ = false;
    cursor_drawn_ = has_xfixes_;
    return true;
  }

  // Hashes again the tiles under the cursor drawn into the frame.
  void rehash_under_cursor(const CapturedFrame& frame, std::vector<std::uint64_t>& hashes) const {
    const CaptureRect& a = underlay_.area;
    if (a.width == 0 || a.height == 0) return;
    const std::uint32_t across = (frame.width + kTileSize - 1) / kTileSize;
    const auto left = static_cast<std::uint32_t>(a.left);
    const auto top = static_cast<std::uint32_t>(a.top);
    for (std::uint32_t ty = top / kTileSize; ty <= (top + a.height - 1) / kTileSize; ++ty) {
      for (std::uint32_t tx = left / kTileSize; tx <= (left + a.width - 1) / kTileSize; ++tx) {
        hashes[std::size_t{ty} * across + tx] = tile_hash(frame, tx, ty);
      }
    }
  }

  // The drawn rectangles inside the capture rectangle (root coordinates), a
  // few of them or their bounding box; nothing when so much changed that a
  // whole copy is as cheap.
  static std::optional<std::vector<XRectangle>> areas_to_copy(
      const std::vector<XRectangle>& damaged, const CaptureRect& rect) {
    const std::int64_t rx0 = rect.left;
    const std::int64_t ry0 = rect.top;
    const std::int64_t rx1 = rx0 + rect.width;
    const std::int64_t ry1 = ry0 + rect.height;
    std::vector<XRectangle> inside;
    std::int64_t bx0 = rx1, by0 = ry1, bx1 = rx0, by1 = ry0;
    std::uint64_t area = 0;
    for (const XRectangle& d : damaged) {
      const std::int64_t x0 = std::max<std::int64_t>(d.x, rx0);
      const std::int64_t y0 = std::max<std::int64_t>(d.y, ry0);
      const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{d.x} + d.width, rx1);
      const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{d.y} + d.height, ry1);
      if (x0 >= x1 || y0 >= y1) continue;
      inside.push_back({static_cast<short>(x0), static_cast<short>(y0),
                        static_cast<unsigned short>(x1 - x0),
                        static_cast<unsigned short>(y1 - y0)});
      area += static_cast<std::uint64_t>((x1 - x0) * (y1 - y0));
      bx0 = std::min(bx0, x0);
      by0 = std::min(by0, y0);
      bx1 = std::max(bx1, x1);
      by1 = std::max(by1, y1);
    }
    const std::uint64_t whole = std::uint64_t{rect.width} * rect.height;
    if (inside.size() > kMaxCopiedAreas) {
      inside = {{static_cast<short>(bx0), static_cast<short>(by0),
                 static_cast<unsigned short>(bx1 - bx0), static_cast<unsigned short>(by1 - by0)}};
      area = static_cast<std::uint64_t>((bx1 - bx0) * (by1 - by0));
    }
    if (2 * area > whole) return std::nullopt;
    return inside;
  }

  bool copy_areas(const std::vector<XRectangle>& areas, const CaptureRect& rect,
                  CapturedFrame& frame) {
    Display* display = display_.get();
    XErrorTrap trap(display);
    for (const XRectangle& a : areas) {
      const auto to_x = static_cast<std::uint32_t>(a.x - rect.left);
      const auto to_y = static_cast<std::uint32_t>(a.y - rect.top);
      if (use_shm_ && shm_) {
        if (!shm_->copy_area(a, frame, to_x, to_y)) return false;
        continue;
      }
      ImagePtr image(XGetImage(display, DefaultRootWindow(display), a.x, a.y, a.width, a.height,
                               AllPlanes, ZPixmap));
      if (!image || !is_bgrx(*image)) return false;
      const std::size_t stride = std::size_t{frame.width} * 4;
      for (int y = 0; y < image->height; ++y) {
        std::memcpy(frame.pixels.data() + (to_y + static_cast<std::uint32_t>(y)) * stride +
                        std::size_t{to_x} * 4,
                    image->data + std::size_t(y) * image->bytes_per_line, std::size_t{a.width} * 4);
      }
    }
    return !trap.sync_failed();
  }

  // Puts back what the cursor was drawn over and notes that area as changed.
  void put_back_underlay(CapturedFrame& frame, std::vector<CaptureRect>& changed) {
    const CaptureRect& a = underlay_.area;
    if (a.width == 0 || a.height == 0) return;
    const std::size_t stride = std::size_t{frame.width} * 4;
    const std::size_t row_bytes = std::size_t{a.width} * 4;
    for (std::uint32_t y = 0; y < a.height; ++y) {
      std::memcpy(frame.pixels.data() + (static_cast<std::size_t>(a.top) + y) * stride +
                      static_cast<std::size_t>(a.left) * 4,
                  underlay_.pixels.data() + y * row_bytes, row_bytes);
    }
    changed.push_back(a);
    underlay_.area = {0, 0, 0, 0};
  }

  // Keeps the pixels the cursor is about to cover.
  void keep_underlay(const CapturedFrame& frame, const CursorImage& cursor) {
    start_underlay(frame, cursor);
    keep_underlay_rows(frame, 0, frame.height);
  }

  // Keeps the pixels the cursor will cover in rows [first, end) and draws it
  // there.
  void draw_cursor_rows(CapturedFrame& frame, std::uint32_t first, std::uint32_t end) {
    keep_underlay_rows(frame, first, end);
    blend_cursor_rows(frame, cursor_, first, end);
  }

  // The area the cursor will cover, its pixels not kept yet.
  void start_underlay(const CapturedFrame& frame, const CursorImage& cursor) {
    const std::int64_t x0 = std::max<std::int64_t>(cursor.x, 0);
    const std::int64_t y0 = std::max<std::int64_t>(cursor.y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(cursor.x + cursor.width, frame.width);
    const std::int64_t y1 = std::min<std::int64_t>(cursor.y + cursor.height, frame.height);
    if (x0 >= x1 || y0 >= y1) {
      underlay_.area = {0, 0, 0, 0};
      return;
    }
    underlay_.area = {static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                      static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)};
    underlay_.pixels.resize(std::size_t{underlay_.area.width} * 4 * underlay_.area.height);
  }

  // Keeps the pixels of the cursor's area in frame rows [first, end).
  void keep_underlay_rows(const CapturedFrame& frame, std::uint32_t first, std::uint32_t end) {
    const CaptureRect& a = underlay_.area;
    if (a.width == 0 || a.height == 0) return;
    const auto top = static_cast<std::uint32_t>(a.top);
    const std::uint32_t from = std::max(first, top);
    const std::uint32_t to = std::min(end, top + a.height);
    const std::size_t stride = std::size_t{frame.width} * 4;
    const std::size_t row_bytes = std::size_t{a.width} * 4;
    for (std::uint32_t y = from; y < to; ++y) {
      std::memcpy(
          underlay_.pixels.data() + (y - top) * row_bytes,
          frame.pixels.data() + std::size_t{y} * stride + static_cast<std::size_t>(a.left) * 4,
          row_bytes);
    }
  }

  std::string display_name_;
  bool allow_shm_;
  std::unique_ptr<Display, DisplayCloser> display_;
  std::unique_ptr<ShmImage> shm_;
  CursorImage cursor_;
  CursorUnderlay underlay_;
  TileHashCopy hashing_;
  std::unique_ptr<StripCopy> strips_;
  bool strips_tried_ = false;
  bool cursor_fetched_ = false;  // `cursor_` is this capture's
  bool cursor_drawn_ = false;    // and the whole copy drew it in already
  TrackedFrame tracked_;
  std::unique_ptr<DamageTracker> damage_;
  bool has_randr_ = false;
  bool has_xfixes_ = false;
  bool use_shm_ = false;
  // The strips of a whole copy with a listener are received on the worker,
  // which is started with the capturer and is idle before the connections
  // close.
  StripTurns turns_;
  WorkerThread worker_;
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
