/*
 * Copies a rectangle of the root window through shared memory in horizontal strips, on an xcb
 * connection of its own. request() makes sure a large enough segment is attached and asks for all
 * strips at once; receive_next() then takes the replies in order and hands each strip to the
 * handler while the server may still be writing later ones. copy() runs both to the end. The
 * segment is kept between requests and replaced only when a larger one is needed.
 */
#include "x_strip_copy.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace ty::screen_capture::x11 {
namespace {

// Rows per strip: a row of tiles, about half a megabyte at 1920 pixels.
constexpr std::uint32_t kStripRows = 64;

// Also runs after a failed connect, since xcb_connect returns an object to be disconnected even
// then.
struct ConnectionCloser {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

// The root window's pixels are 32-bit words with red, green and blue in the
// bytes 2, 1, 0 of a little-endian word.
bool root_is_bgrx(const xcb_setup_t* setup, const xcb_screen_t* screen) {
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  bool thirty_two_bits = false;
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem != 0;
       xcb_format_next(&formats)) {
    // Depth and storage size differ: a root of depth 24 passes only if its pixels are stored in 32
    // bits. The padding matters too, because request() takes a row to be exactly width * 4 bytes.
    if (formats.data->depth == screen->root_depth) {
      thirty_two_bits = formats.data->bits_per_pixel == 32 && formats.data->scanline_pad == 32;
    }
  }
  if (!thirty_two_bits) return false;
  for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem != 0;
       xcb_depth_next(&depths)) {
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem != 0;
         xcb_visualtype_next(&visuals)) {
      // The masks belong to the visual, not the depth, so the root's own visual has to be found
      // among all depths.
      if (visuals.data->visual_id == screen->root_visual) {
        return visuals.data->red_mask == 0xFF0000 && visuals.data->green_mask == 0x00FF00 &&
               visuals.data->blue_mask == 0x0000FF;
      }
    }
  }
  return false;
}

}  // namespace

struct StripCopy::State {
  std::unique_ptr<xcb_connection_t, ConnectionCloser> connection;
  xcb_window_t root = 0;
  // The segment, attached on both sides while `attached`.
  int shmid = -1;
  std::uint8_t* address = nullptr;
  std::size_t bytes = 0;
  xcb_shm_seg_t segment = 0;
  bool attached = false;
  bool refused = false;  // the server would not attach a segment
  // The strips asked for and not received yet.
  std::vector<xcb_shm_get_image_cookie_t> cookies;
  std::uint32_t next = 0;          // the next cookie to receive
  std::uint32_t strip_height = 0;  // rows of the rectangle asked for
  std::size_t stride = 0;

  // The body runs before the members are destroyed, so the connection is still open for the
  // detach.
  ~State() { release(); }

  void release() {
    if (attached) {
      xcb_shm_detach(connection.get(), segment);
      xcb_flush(connection.get());
      attached = false;
    }
    if (address != nullptr) shmdt(address);
    address = nullptr;
    bytes = 0;
  }

  // A segment of at least `wanted` bytes attached to the server.
  bool segment_of(std::size_t wanted) {
    // A larger segment is reused as it is, so its size only grows and rectangles of changing size
    // do not cause a new attach each time.
    if (attached && bytes >= wanted) return true;
    release();
    shmid = shmget(IPC_PRIVATE, wanted, IPC_CREAT | 0600);
    if (shmid < 0) return false;
    void* at = shmat(shmid, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
      shmctl(shmid, IPC_RMID, nullptr);
      return false;
    }
    address = static_cast<std::uint8_t*>(at);
    bytes = wanted;
    segment = xcb_generate_id(connection.get());
    // The checked form waits for the server's answer. A server that cannot reach this memory, as
    // on another host, is noticed here and not at the first strip.
    xcb_generic_error_t* error = xcb_request_check(
        connection.get(), xcb_shm_attach_checked(connection.get(), segment, shmid, 0));
    // Marked for removal once both sides are attached, so the segment goes
    // away with the last detach even if this process dies.
    shmctl(shmid, IPC_RMID, nullptr);
    // A refusal is lasting and makes broken() true, unlike a failed shmget or shmat. The local
    // mapping stays until the next release(), which unmaps it although `attached` is false.
    if (error != nullptr) {
      std::free(error);
      refused = true;
      return false;
    }
    attached = true;
    return true;
  }
};

StripCopy::StripCopy(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here because deleting the State needs its full definition.
StripCopy::~StripCopy() = default;

std::unique_ptr<StripCopy> StripCopy::create(const std::string& display_name) {
  auto state = std::make_unique<State>();
  int screen_number = 0;
  // A null name makes xcb use the DISPLAY environment variable.
  state->connection.reset(
      xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &screen_number));
  if (xcb_connection_has_error(state->connection.get()) != 0) return nullptr;
  const xcb_query_extension_reply_t* shm =
      xcb_get_extension_data(state->connection.get(), &xcb_shm_id);
  if (shm == nullptr || shm->present == 0) return nullptr;
  const xcb_setup_t* setup = xcb_get_setup(state->connection.get());
  auto screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_number && screens.rem != 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0 || !root_is_bgrx(setup, screens.data)) return nullptr;
  state->root = screens.data->root;
  return std::make_unique<StripCopy>(std::move(state));
}

bool StripCopy::broken() const {
  return state_->refused || xcb_connection_has_error(state_->connection.get()) != 0;
}

// With 1920x1080 the stride is 7680 bytes and there are (1080 + 63) / 64 = 17 strips; the last
// starts at row 1024, has 56 rows and lies at byte 7864320. When this returns false no cookies are
// left, so receive_next() would answer AllDone: the result has to be checked.
bool StripCopy::request(const CaptureRect& rect) {
  State& s = *state_;
  xcb_connection_t* c = s.connection.get();
  s.cookies.clear();
  s.next = 0;
  const std::size_t stride = std::size_t{rect.width} * 4;
  if (xcb_connection_has_error(c) != 0 || !s.segment_of(stride * rect.height)) return false;
  // Every strip is asked for at once, each into its own part of the segment.
  const std::uint32_t strips = (rect.height + kStripRows - 1) / kStripRows;
  for (std::uint32_t i = 0; i < strips; ++i) {
    const std::uint32_t top = i * kStripRows;
    const std::uint32_t rows = std::min(kStripRows, rect.height - top);
    s.cookies.push_back(xcb_shm_get_image(
        c, s.root, static_cast<std::int16_t>(rect.left), static_cast<std::int16_t>(rect.top + top),
        static_cast<std::uint16_t>(rect.width), static_cast<std::uint16_t>(rows), ~0u,
        XCB_IMAGE_FORMAT_Z_PIXMAP, s.segment, static_cast<std::uint32_t>(top * stride)));
  }
  xcb_flush(c);
  s.strip_height = rect.height;
  s.stride = stride;
  return true;
}

StripCopy::Received StripCopy::receive_next(const StripHandler& handle) {
  State& s = *state_;
  if (s.next == s.cookies.size()) return Received::AllDone;
  xcb_connection_t* c = s.connection.get();
  // Advanced before the reply is read, so a failure below discards only the strips after this one.
  const std::uint32_t i = s.next++;
  xcb_generic_error_t* error = nullptr;
  xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(c, s.cookies[i], &error);
  const std::uint32_t top = i * kStripRows;
  const std::uint32_t rows = std::min(kStripRows, s.strip_height - top);
  // The size has to match too, so a strip of another length than the rows asked for is never
  // handed on.
  const bool whole = reply != nullptr && error == nullptr && reply->size == s.stride * rows;
  std::free(reply);
  std::free(error);
  if (!whole) {
    // Tells xcb to drop the replies still to come instead of storing them. As this uses up all
    // cookies, a further call returns AllDone, so a caller must stop at Failed.
    for (; s.next < s.cookies.size(); ++s.next) xcb_discard_reply(c, s.cookies[s.next].sequence);
    return Received::Failed;
  }
  // The pointer leads straight into the segment, so the handler must be done with the pixels
  // before the next request() overwrites or unmaps them.
  handle(top, rows, s.address + top * s.stride, s.stride);
  return Received::Strip;
}

// On false the handler may already have been given the strips before the failing one.
bool StripCopy::copy(const CaptureRect& rect, const StripHandler& handle) {
  if (!request(rect)) return false;
  for (;;) {
    switch (receive_next(handle)) {
      case Received::Strip:
        continue;
      case Received::AllDone:
        return true;
      case Received::Failed:
        return false;
    }
  }
}

}  // namespace ty::screen_capture::x11
