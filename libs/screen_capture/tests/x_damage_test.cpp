/*
 * Feeds lists of rectangles one by one into add_drawn_area, starting from an empty list, and
 * checks the areas left at the end. Close pieces must become their bounding box, while distant
 * ones keep their own areas. However the pieces are gathered, every drawn pixel must stay covered.
 * The rectangles are plain values, so no display is needed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/x11/x_damage.hpp"

namespace ty::screen_capture::x11 {
namespace {

std::vector<XRectangle> merged(const std::vector<XRectangle>& drawn) {
  std::vector<XRectangle> areas;
  for (const XRectangle& d : drawn) add_drawn_area(areas, d);
  return areas;
}

// XRectangle is a C struct without operator==, so the fields are compared one by one.
bool same(const XRectangle& a, const XRectangle& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// An 8 × 8 board of 12-pixel blocks drawn as two sets of scattered squares
// (one colour, then the other), as a time stamp is drawn every frame.
std::vector<XRectangle> board_in_two_colours(short left, short top) {
  std::vector<XRectangle> blocks;
  for (int colour = 0; colour < 2; ++colour) {
    for (int i = 0; i < 64; ++i) {
      // Blocks of one colour meet only at corners: row 0 gives columns 0, 2, 4 and 6 first, and
      // the second pass fills the gaps.
      if ((i / 8 + i % 8) % 2 != colour) continue;
      blocks.push_back(
          {static_cast<short>(left + i % 8 * 12), static_cast<short>(top + i / 8 * 12), 12, 12});
    }
  }
  return blocks;
}

TEST(DrawnAreas, NeighbouringPiecesMergeAndDistantOnesStayApart) {
  {
    SCOPED_TRACE("board of small blocks");
    const auto areas = merged(board_in_two_colours(0, 0));
    ASSERT_EQ(areas.size(), 1u);
    EXPECT_TRUE(same(areas[0], {0, 0, 96, 96}));
  }
  {
    SCOPED_TRACE("a board, a text cursor far away and a clock");
    auto drawn = board_in_two_colours(0, 0);
    drawn.push_back({400, 300, 7, 14});
    drawn.push_back({1800, 1060, 60, 14});
    const auto areas = merged(drawn);
    ASSERT_EQ(areas.size(), 3u);
    // The indexes also fix the order: areas stand in the order their first pieces were drawn.
    EXPECT_TRUE(same(areas[0], {0, 0, 96, 96}));
    EXPECT_TRUE(same(areas[1], {400, 300, 7, 14}));
    EXPECT_TRUE(same(areas[2], {1800, 1060, 60, 14}));
  }
  {
    SCOPED_TRACE("overlapping large areas and empty ones");
    const auto areas = merged({{100, 100, 640, 360}, {0, 0, 0, 5}, {90, 90, 200, 200}});
    ASSERT_EQ(areas.size(), 1u);
    // Right edge 100 + 640 = 740, less 90, gives 650; the empty rectangle must not pull the corner
    // to 0,0.
    EXPECT_TRUE(same(areas[0], {90, 90, 650, 370}));
  }
  {
    SCOPED_TRACE("an L of two large areas stays two");
    const auto areas = merged({{0, 0, 1000, 20}, {0, 20, 20, 700}});
    // One box would span 1000 × 720 pixels, of which only 34,000 were drawn.
    EXPECT_EQ(areas.size(), 2u);
  }
  {
    SCOPED_TRACE("many distant pieces are gathered into few areas that cover them");
    std::vector<XRectangle> drawn;
    for (int i = 0; i < 100; ++i) {
      drawn.push_back({static_cast<short>(i * 200 % 1900), static_cast<short>(i * 10), 4, 4});
    }
    const auto areas = merged(drawn);
    EXPECT_LE(areas.size(), 32u);
    for (const XRectangle& d : drawn) {
      EXPECT_TRUE(std::ranges::any_of(areas,
                                      [&](const XRectangle& a) {
                                        return a.x <= d.x && a.y <= d.y &&
                                               a.x + a.width >= d.x + d.width &&
                                               a.y + a.height >= d.y + d.height;
                                      }))
          << d.x << "," << d.y;
    }
  }
}

}  // namespace
}  // namespace ty::screen_capture::x11
