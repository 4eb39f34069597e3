/*
 * Takes pictures of a monitor or a rectangle and brings them to the wanted size. The free
 * functions find the monitor by its selector, capture it and scale the result anew on each call.
 * FrameCapture instead keeps its buffers between calls and describes in changes_ what differs from
 * the frame before, so that later stages can skip unchanged parts. Its frames are numbered, and
 * the kept scaled picture is updated in place when it belongs to the frame just before; otherwise
 * it is made again in full.
 */
#include "ty/screen_capture/capturer.hpp"
#include "ty/screen_capture/scale.hpp"

namespace ty::screen_capture {

std::expected<CaptureRect, CaptureError> monitor_rect(ScreenCapturer& capturer,
                                                      std::string_view selector) {
  auto monitors = capturer.list_monitors();
  if (!monitors) return std::unexpected(monitors.error());
  auto rect = select_monitor(*monitors, selector);
  if (!rect) return std::unexpected(CaptureError::MonitorNotFound);
  return *rect;
}

std::expected<CapturedFrame, CaptureError> capture_monitor(ScreenCapturer& capturer,
                                                           std::string_view selector) {
  auto rect = monitor_rect(capturer, selector);
  if (!rect) return std::unexpected(rect.error());
  return capturer.capture_rect(*rect);
}

std::expected<CapturedFrame, CaptureError> capture_scaled_frame(ScreenCapturer& capturer,
                                                                const CaptureSettings& settings) {
  auto frame = capture_monitor(capturer, settings.monitor);
  if (!frame) return std::unexpected(frame.error());
  return apply_size_policy(std::move(*frame), settings.resolution, settings.scale_percent);
}

// The reference returned points at captured_ or scaled_, which the next call writes over, so the
// picture must be used before then.
std::expected<std::reference_wrapper<const CapturedFrame>, CaptureError> FrameCapture::capture(
    ScreenCapturer& capturer, const CaptureRect& rect, Resolution resolution,
    std::uint8_t scale_percent, std::optional<std::uint8_t> full_frame_quality) {
  const FrameSize rect_size{rect.width, rect.height};
  // Bands left from the previous frame must not pass for this one's, so they are dropped even when
  // no quality is given.
  full_frame_.clear();
  area_.listener = nullptr;
  // Bands are coded from the captured pixels while they are copied, which is of use only when the
  // picture goes out unscaled.
  if (full_frame_quality && scaled_size(rect_size, resolution, scale_percent) == rect_size) {
    full_frame_.start(rect.width, rect.height, *full_frame_quality);
    area_.listener = &full_frame_;
  }
  auto copied = capturer.capture_changes_into(rect, captured_, area_);
  // Detached before the result is looked at, so a failed capture leaves no listener behind either.
  area_.listener = nullptr;
  if (!copied) return std::unexpected(copied.error());
  const std::uint64_t previous = changes_.number;
  // Counted after the copy succeeded: a failed capture uses up no number, and the numbers of
  // delivered changes stay consecutive.
  changes_.number += 1;
  changes_.whole = area_.whole;
  changes_.rects.assign(area_.rects.begin(), area_.rects.end());
  changes_.tile_hashes.clear();
  changes_.full_frame = nullptr;
  const FrameSize size{captured_.width, captured_.height};
  const FrameSize target = scaled_size(size, resolution, scale_percent);
  if (target == size) {
    // Hashes and coded bands are handed on for a whole, unscaled frame; they describe captured_
    // and would not fit a scaled picture.
    if (area_.whole) {
      changes_.tile_hashes.assign(area_.tile_hashes.begin(), area_.tile_hashes.end());
      if (full_frame_.complete()) changes_.full_frame = &full_frame_;
    }
    return std::cref(captured_);
  }
  if (captured_.pixels.size() != std::size_t{size.width} * size.height * 4) {
    // Zero stands for no usable scaled picture, so the next call cannot build on this one.
    scaled_number_ = 0;
    return std::unexpected(CaptureError::BadPixelBuffer);
  }
  // The kept scaled picture is that of the previous frame at the same sizes:
  // only what the changes reach is filtered again, and the changes are told
  // in scaled coordinates.
  const bool follows = !area_.whole && previous != 0 && scaled_number_ == previous &&
                       scaled_source_ == size && FrameSize{scaled_.width, scaled_.height} == target;
  if (follows) {
    downscale_box_changes(captured_.pixels, size.width, size.height, target.width, target.height,
                          area_.rects, scaled_.pixels, changes_.rects);
  } else {
    // Reported as whole even if the capture listed rectangles: those are in source coordinates,
    // and the scaled picture has no predecessor to compare with.
    changes_.whole = true;
    changes_.rects.clear();
    downscale_box_into(captured_.pixels, size.width, size.height, target.width, target.height,
                       scaled_.pixels);
  }
  scaled_.width = target.width;
  scaled_.height = target.height;
  scaled_source_ = size;
  // An unscaled frame does not reach this line, so after frames 5 (scaled) and 6 (unscaled), frame
  // 7 finds 5 instead of 6 and is scaled in full.
  scaled_number_ = changes_.number;
  return std::cref(scaled_);
}

}  // namespace ty::screen_capture
