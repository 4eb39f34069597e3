#pragma once
// Screen capture. A ScreenCapturer keeps one connection to the display system
// and reuses it (and its capture buffers) from frame to frame; it belongs to
// one thread. The free functions below resolve the monitor selector, capture
// with the cursor drawn in and apply the size policy.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ty/screen_capture/capture_error.hpp"
#include "ty/screen_capture/capture_settings.hpp"
#include "ty/screen_capture/captured_frame.hpp"
#include "ty/screen_capture/diff.hpp"
#include "ty/screen_capture/monitors.hpp"
#include "ty/screen_capture/rows_listener.hpp"

namespace ty::screen_capture {

// The parts of a frame that may differ from the picture the same buffer held
// after the capturer's previous call: everything, or some rectangles in frame
// coordinates (possibly none).
struct ChangedArea {
  bool whole = true;
  std::vector<CaptureRect> rects;
  // With `whole`: tile_hash of every tile of the frame as it is now, row of
  // tiles by row of tiles, when the capturer hashed the pixels as it copied
  // them; empty otherwise.
  std::vector<std::uint64_t> tile_hashes;
  // Set by the caller, not the capturer: told of the rows of a whole copy as
  // they become final, while the rest is still being copied, by a capturer
  // that copies that way (others ignore it). The frame is whole when the
  // call returns either way.
  RowsListener* listener = nullptr;
};

class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;

  // The monitors in enumeration order; ScreenSize when the list cannot be
  // read or is empty.
  [[nodiscard]] virtual std::expected<std::vector<MonitorInfo>, CaptureError> list_monitors() = 0;

  // The pixels of a rectangle of the virtual screen at full size with the
  // mouse cursor drawn in; CopyFailed when the screen cannot be copied.
  [[nodiscard]] virtual std::expected<CapturedFrame, CaptureError> capture_rect(
      const CaptureRect& rect) = 0;

  // The same into `frame`, whose pixel buffer is reused when it is large
  // enough; on failure `frame` holds nothing of use.
  [[nodiscard]] virtual std::expected<void, CaptureError> capture_rect_into(const CaptureRect& rect,
                                                                            CapturedFrame& frame) {
    auto captured = capture_rect(rect);
    if (!captured) return std::unexpected(captured.error());
    frame = std::move(*captured);
    return {};
  }

  // Waits up to `timeout` for something to be drawn on the screen since the
  // last capture: true as soon as it is. A capturer that cannot tell waits
  // the whole time and answers false.
  virtual bool wait_for_change(std::chrono::milliseconds timeout) {
    std::this_thread::sleep_for(timeout);
    return false;
  }

  // Whether wait_for_change can tell (known once the capturer has connected).
  virtual bool reports_changes() { return false; }

  // The same for a stream of captures into one buffer that nobody else
  // writes: a capturer that learns from the display system what changed may
  // copy only that, and says in `changed` what it copied. A capturer may
  // also hash the tiles of a whole copy on the way (`changed.tile_hashes`).
  [[nodiscard]] virtual std::expected<void, CaptureError> capture_changes_into(
      const CaptureRect& rect, CapturedFrame& frame, ChangedArea& changed) {
    changed.whole = true;
    changed.rects.clear();
    return capture_rect_into(rect, frame);
  }
};

// The capturer of this platform for the named display ("" for the default
// one). It connects lazily, so a display that is not reachable yet shows up
// as errors of the calls and a later call tries again.
std::unique_ptr<ScreenCapturer> make_screen_capturer(std::string display_name = {});

// Enumeration plus select_monitor: ScreenSize or MonitorNotFound on failure.
[[nodiscard]] std::expected<CaptureRect, CaptureError> monitor_rect(ScreenCapturer& capturer,
                                                                    std::string_view selector);

// The selected monitor at full size, cursor included.
[[nodiscard]] std::expected<CapturedFrame, CaptureError> capture_monitor(ScreenCapturer& capturer,
                                                                         std::string_view selector);

// The selected monitor at the size the settings allow (resolution cap, then
// scale_percent). The caller has already put the rate controller's quality
// and scale into the settings.
[[nodiscard]] std::expected<CapturedFrame, CaptureError> capture_scaled_frame(
    ScreenCapturer& capturer, const CaptureSettings& settings);

// Frame after frame of one stream into buffers that are kept: a steady stream
// of one size allocates nothing per frame. Belongs to one thread.
class FrameCapture {
 public:
  // The rectangle at the size the resolution cap and scale allow (as
  // capture_scaled_frame). The frame stays valid until the next call.
  //
  // With `full_frame_quality`, given when the frame will be sent whole at
  // that quality (a keyframe), a whole copy at full size has its JPEG bands
  // coded as its rows arrive, beside the copy of the rest; changes() hands
  // them on to encode_frame_diff.
  [[nodiscard]] std::expected<std::reference_wrapper<const CapturedFrame>, CaptureError> capture(
      ScreenCapturer& capturer, const CaptureRect& rect, Resolution resolution,
      std::uint8_t scale_percent, std::optional<std::uint8_t> full_frame_quality = std::nullopt);

  // What the last frame changed over the one before it (in the coordinates of
  // the frame returned, scaled or not), and the frames' running number (from
  // 1, successful captures only).
  const FrameChanges& changes() const { return changes_; }

 private:
  CapturedFrame captured_;
  CapturedFrame scaled_;
  ChangedArea area_;
  FrameChanges changes_;
  FullFrameBands full_frame_;
  // The source size and frame number `scaled_` was last brought up to date
  // for (0: none).
  FrameSize scaled_source_;
  std::uint64_t scaled_number_ = 0;
};

}  // namespace ty::screen_capture
