#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "cursor_blend.hpp"

namespace ty::screen_capture {
namespace {

CapturedFrame grey(std::uint32_t w, std::uint32_t h) {
  return {std::vector<std::uint8_t>(std::size_t{w} * h * 4, 100), w, h};
}

CursorImage opaque_square(std::int64_t x, std::int64_t y, std::uint32_t side) {
  return {x, y, side, side, std::vector<std::uint32_t>(std::size_t{side} * side, 0xFF102030)};
}

int changed_pixels(const CapturedFrame& f) {
  int n = 0;
  for (std::size_t i = 0; i < f.pixels.size(); i += 4) n += f.pixels[i] != 100;
  return n;
}

TEST(BlendCursor, PositionWindowAndClipping) {
  struct Case {
    std::int64_t x, y;
    int changed;
  } cases[] = {
      {5, 5, 16 * 16}, {-10, 0, 6 * 16},  // 10 pixels left of the picture: drawn, clipped
      {-64, 0, 0},                        // still drawn, nothing of a 16 px cursor is inside
      {-65, 0, 0},                        // not drawn
      {40, 30, 0},                        // exactly at the right edge: drawn, clipped away
      {35, 25, 5 * 5},
  };
  for (const auto& c : cases) {
    auto frame = grey(40, 30);
    blend_cursor(frame, opaque_square(c.x, c.y, 16));
    EXPECT_EQ(changed_pixels(frame), c.changed) << c.x << "," << c.y;
  }
  // A big cursor 64 pixels to the left reaches in; at 65 it is skipped altogether.
  auto reach = grey(40, 30);
  blend_cursor(reach, opaque_square(-64, 0, 80));
  EXPECT_EQ(changed_pixels(reach), 16 * 30);
  auto skipped = grey(40, 30);
  blend_cursor(skipped, opaque_square(-65, 0, 80));
  EXPECT_EQ(changed_pixels(skipped), 0);
}

// Drawn in runs of rows, as rows of a copy arrive, the cursor gives the
// picture drawn at once, also where it is clipped or not drawn at all.
TEST(BlendCursor, RunsOfRowsGiveThePictureDrawnAtOnce) {
  CursorImage cursor{0, 0, 20, 20, std::vector<std::uint32_t>(400)};
  for (std::size_t i = 0; i < cursor.argb.size(); ++i) {
    cursor.argb[i] =
        static_cast<std::uint32_t>(i % 7 == 0 ? 0 : 0x80000000u | (i * 2654435761u & 0x7F7F7Fu));
  }
  const std::pair<std::int64_t, std::int64_t> places[] = {
      {5, 5}, {-10, -7}, {30, 25}, {-65, 3}, {10, 31}};
  for (auto [x, y] : places) {
    cursor.x = x;
    cursor.y = y;
    auto whole = grey(40, 30);
    blend_cursor(whole, cursor);
    for (std::uint32_t run : {1u, 7u, 16u}) {
      auto in_runs = grey(40, 30);
      for (std::uint32_t top = 0; top < 30; top += run) {
        blend_cursor_rows(in_runs, cursor, top, std::min(top + run, 30u));
      }
      EXPECT_EQ(in_runs.pixels, whole.pixels) << x << "," << y << " runs of " << run;
    }
  }
}

TEST(BlendCursor, PremultipliedOver) {
  auto frame = grey(1, 1);
  frame.pixels[3] = 9;
  // Half-transparent premultiplied white, transparent black, opaque colour.
  blend_cursor(frame, CursorImage{0, 0, 1, 1, {0x80808080}});
  EXPECT_EQ(frame.pixels, (std::vector<std::uint8_t>{178, 178, 178, 9}));  // 128 + 100 × 127 / 255
  blend_cursor(frame, CursorImage{0, 0, 1, 1, {0x00000000}});
  EXPECT_EQ(frame.pixels[0], 178);
  blend_cursor(frame, CursorImage{0, 0, 1, 1, {0xFF0A141E}});
  EXPECT_EQ(frame.pixels, (std::vector<std::uint8_t>{0x1E, 0x14, 0x0A, 9}));
}

}  // namespace
}  // namespace ty::screen_capture
