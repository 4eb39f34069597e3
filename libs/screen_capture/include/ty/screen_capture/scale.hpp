#pragma once
// The size policy of the stream and the box filter that shrinks a picture.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ty/screen_capture/capture_error.hpp"
#include "ty/screen_capture/capture_settings.hpp"
#include "ty/screen_capture/captured_frame.hpp"
#include "ty/screen_capture/monitors.hpp"

namespace ty::screen_capture {

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

// The size a captured picture is sent at: fitted into the resolution cap
// (1280 × 720 for p720, else 1920 × 1080), then scaled by scale_percent when
// that is below 100 (at least 50 %, at least 320 × 180, even sides).
FrameSize scaled_size(FrameSize captured, Resolution resolution, std::uint8_t scale_percent);

// Brings a captured frame to scaled_size: unchanged when the size stays,
// otherwise box-filtered; BadPixelBuffer when the buffer length is wrong.
[[nodiscard]] std::expected<CapturedFrame, CaptureError> apply_size_policy(
    CapturedFrame frame, Resolution resolution, std::uint8_t scale_percent);

// Resamples 32-bit pixels by averaging each target pixel's source span (all
// four bytes, rounded half up). Any size 0, or a source shorter than its
// sizes, gives a zero-filled target.
std::vector<std::uint8_t> downscale_box(std::span<const std::uint8_t> pixels,
                                        std::uint32_t src_width, std::uint32_t src_height,
                                        std::uint32_t dst_width, std::uint32_t dst_height);
// The same into `out` (resized to the target, its capacity reused).
void downscale_box_into(std::span<const std::uint8_t> pixels, std::uint32_t src_width,
                        std::uint32_t src_height, std::uint32_t dst_width, std::uint32_t dst_height,
                        std::vector<std::uint8_t>& out);
// Brings a kept target up to date after the source rectangles `changed`
// (source coordinates) were redrawn: only the target pixels whose spans take
// in a changed pixel are computed again, and `updated` receives those areas
// (target coordinates). `out` must hold the downscale of the source as it was
// before; the result has the same bytes as downscale_box_into. A target of the
// wrong size is computed whole (`updated` then covers all of it).
void downscale_box_changes(std::span<const std::uint8_t> pixels, std::uint32_t src_width,
                           std::uint32_t src_height, std::uint32_t dst_width,
                           std::uint32_t dst_height, std::span<const CaptureRect> changed,
                           std::vector<std::uint8_t>& out, std::vector<CaptureRect>& updated);

}  // namespace ty::screen_capture
