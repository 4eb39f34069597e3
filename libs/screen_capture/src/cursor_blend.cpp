/*
 * Draws a premultiplied cursor image onto a four-byte-per-pixel picture, in full or for a range of
 * rows.
 */
#include "cursor_blend.hpp"

#include <algorithm>

namespace ty::screen_capture {

void blend_cursor(CapturedFrame& frame, const CursorImage& cursor) {
  blend_cursor_rows(frame, cursor, 0, frame.height);
}

void blend_cursor_rows(CapturedFrame& frame, const CursorImage& cursor, std::uint32_t first_row,
                       std::uint32_t end_row) {
  const std::int64_t w = frame.width;
  const std::int64_t h = frame.height;
  if (cursor.x < -64 || cursor.x > w || cursor.y < -64 || cursor.y > h) return;
  // A cursor or picture with fewer pixels than its size promises is left undrawn, since the loops
  // below index by that size.
  if (cursor.argb.size() < std::size_t{cursor.width} * cursor.height) return;
  if (frame.pixels.size() < static_cast<std::size_t>(w * h * 4)) return;

  // The clipped box may be empty, with x0 >= x1 or y0 >= y1; the loops then do nothing.
  const std::int64_t x0 = std::max<std::int64_t>(cursor.x, 0);
  const std::int64_t y0 = std::max<std::int64_t>(cursor.y, first_row);
  const std::int64_t x1 = std::min<std::int64_t>(cursor.x + cursor.width, w);
  const std::int64_t y1 =
      std::min({cursor.y + std::int64_t{cursor.height}, h, std::int64_t{end_row}});
  for (std::int64_t y = y0; y < y1; ++y) {
    const std::uint32_t* src = cursor.argb.data() + (y - cursor.y) * cursor.width;
    std::uint8_t* dst = frame.pixels.data() + (y * w + x0) * 4;
    for (std::int64_t x = x0; x < x1; ++x, dst += 4) {
      const std::uint32_t p = src[x - cursor.x];
      const std::uint32_t alpha = p >> 24;
      // Zero alpha alone is not enough to skip: a pixel with colour but no alpha is added to the
      // picture at full background strength.
      if (alpha == 0 && (p & 0xFFFFFF) == 0) continue;
      const std::uint32_t keep = 255 - alpha;
      // Premultiplied "over": cursor colour plus what shows through.
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t s = (p >> (8 * c)) & 0xFF;
        // Adding 127 rounds the division to nearest. With s = 100, alpha 128 and a background of
        // 200, keep is 127 and the result 100 + 100 = 200. The sum can pass 255 when the colour
        // exceeds its alpha, hence the clamp below.
        const std::uint32_t blended = s + (dst[c] * keep + 127) / 255;
        dst[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(blended, 255));
      }
    }
  }
}

}  // namespace ty::screen_capture
