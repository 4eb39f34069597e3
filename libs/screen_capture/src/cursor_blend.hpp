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

// The same for pixel rows [first_row, end_row) of the picture only: drawing
// a picture's rows in runs gives the picture blend_cursor draws.
void blend_cursor_rows(CapturedFrame& frame, const CursorImage& cursor, std::uint32_t first_row,
                       std::uint32_t end_row);

}  // namespace ty::screen_capture
