#pragma once
// Drawing the mouse cursor into a captured picture.
#include <cstdint>
#include <vector>

#include "ty/screen_capture/captured_frame.hpp"

namespace ty::screen_capture {

struct CursorImage {
  std::int64_t x = 0;  // top-left corner in picture coordinates (hot spot already applied)
  std::int64_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> argb;  // premultiplied alpha, rows top to bottom
};

// Blends the cursor over the picture, clipped to it. A cursor whose corner
// lies more than 64 pixels left of or above the picture, or beyond its right
// or bottom edge, is not drawn.
void blend_cursor(CapturedFrame& frame, const CursorImage& cursor);

}  // namespace ty::screen_capture
