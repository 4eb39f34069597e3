#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include "ty/screen_capture/scale.hpp"

namespace ty::screen_capture {
namespace {

struct SizeCase {
  FrameSize captured;
  Resolution resolution;
  std::uint8_t scale;
  FrameSize expected;
};

TEST(ScaledSize, PolicyTable) {
  const SizeCase cases[] = {
      {{2560, 1440}, Resolution::automatic, 100, {1920, 1080}},
      {{2560, 1440}, Resolution::automatic, 70, {1344, 756}},
      {{3840, 1600}, Resolution::p720, 100, {1280, 533}},  // odd side kept without scaling
      {{1366, 768}, Resolution::p720, 100, {1280, 720}},   // 719.65 rounds up
      {{2560, 1440}, Resolution::p1080, 100, {1920, 1080}},
      {{640, 360}, Resolution::automatic, 50, {320, 180}},
      {{640, 360}, Resolution::automatic, 40, {320, 180}},  // below 50 acts as 50
      {{1000, 800}, Resolution::automatic, 40, {500, 400}},
      {{400, 300}, Resolution::automatic, 50, {320, 180}},  // the floors win
      {{300, 150}, Resolution::automatic, 60, {320, 180}},  // the floors enlarge
      {{1001, 777}, Resolution::automatic, 100, {1001, 777}},
      {{1001, 777}, Resolution::automatic, 255, {1001, 777}},
      {{1001, 777}, Resolution::automatic, 99, {990, 768}},
      {{1, 1}, Resolution::automatic, 100, {2, 2}},
      {{8000, 2}, Resolution::automatic, 100, {1920, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scaled_size(c.captured, c.resolution, c.scale), c.expected)
        << c.captured.width << "x" << c.captured.height << " @" << int(c.scale);
  }
}

TEST(ApplySizePolicy, UnchangedFrameKeepsItsBufferAndWrongLengthIsRefused) {
  CapturedFrame odd{std::vector<std::uint8_t>(5 * 3 * 4, 7), 5, 3};
  auto same = apply_size_policy(odd, Resolution::automatic, 100);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->pixels, odd.pixels);

  // Unchanged size: the buffer is not looked at.
  CapturedFrame short_same{std::vector<std::uint8_t>(3), 5, 3};
  EXPECT_TRUE(apply_size_policy(short_same, Resolution::automatic, 100));

  CapturedFrame short_big{std::vector<std::uint8_t>(100), 2560, 1440};
  auto refused = apply_size_policy(short_big, Resolution::automatic, 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CaptureError::BadPixelBuffer);

  CapturedFrame big{std::vector<std::uint8_t>(2560 * 1440 * 4, 9), 2560, 1440};
  auto scaled = apply_size_policy(big, Resolution::automatic, 70);
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->width, 1344u);
  EXPECT_EQ(scaled->height, 756u);
  EXPECT_EQ(scaled->pixels, std::vector<std::uint8_t>(1344 * 756 * 4, 9));
}

TEST(DownscaleBox, AveragesRoundingHalfUpAndRepeatsWhenEnlarging) {
  const std::vector<std::uint8_t> two{10, 20, 30, 40, 11, 21, 31, 41};
  EXPECT_EQ(downscale_box(two, 2, 1, 1, 1), (std::vector<std::uint8_t>{11, 21, 31, 41}));

  const std::vector<std::uint8_t> one{1, 2, 3, 4};
  std::vector<std::uint8_t> six;
  for (int i = 0; i < 6; ++i) six.insert(six.end(), one.begin(), one.end());
  EXPECT_EQ(downscale_box(one, 1, 1, 3, 2), six);

  // 3 × 1 to 2 × 1: spans [0,1) and [1,3).
  const std::vector<std::uint8_t> three{0, 0, 0, 0, 100, 100, 100, 100, 201, 201, 201, 201};
  EXPECT_EQ(downscale_box(three, 3, 1, 2, 1),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 151, 151, 151, 151}));
}

// The box filter written out directly from its definition.
std::vector<std::uint8_t> reference_box(const std::vector<std::uint8_t>& src, std::uint32_t sw,
                                        std::uint32_t sh, std::uint32_t tw, std::uint32_t th) {
  auto span = [](std::uint64_t i, std::uint64_t s, std::uint64_t t) {
    const std::uint64_t start = std::min(s - 1, i * s / t);
    const std::uint64_t end = std::min(s, std::max((i + 1) * s / t, i * s / t + 1));
    return std::pair{start, end};
  };
  std::vector<std::uint8_t> out(std::size_t{tw} * th * 4);
  for (std::uint32_t y = 0; y < th; ++y) {
    for (std::uint32_t x = 0; x < tw; ++x) {
      const auto [y0, y1] = span(y, sh, th);
      const auto [x0, x1] = span(x, sw, tw);
      for (int c = 0; c < 4; ++c) {
        std::uint64_t sum = 0;
        for (auto sy = y0; sy < y1; ++sy) {
          for (auto sx = x0; sx < x1; ++sx) sum += src[(sy * sw + sx) * 4 + c];
        }
        const std::uint64_t n = (y1 - y0) * (x1 - x0);
        out[(std::size_t{y} * tw + x) * 4 + c] = static_cast<std::uint8_t>((sum + n / 2) / n);
      }
    }
  }
  return out;
}

TEST(DownscaleBox, MatchesItsDefinitionForMixedSpans) {
  std::mt19937 rng(42);
  const std::array<std::uint32_t, 4> sizes[] = {
      {1920, 9, 1344, 6},  // 70 %: spans of one and two pixels mixed
      {97, 31, 13, 7},     // uneven shrink
      {5, 3, 17, 11},      // enlarge
      {300, 300, 1, 1},    // one span of 90,000 pixels: too large for the reciprocal path
      {64, 1, 63, 1},
  };
  // One kept buffer for all the sizes, as a stream reuses it: nothing of an
  // earlier picture may show through.
  std::vector<std::uint8_t> kept(64 * 1024, 0xAB);
  for (const auto& [sw, sh, tw, th] : sizes) {
    std::vector<std::uint8_t> src(std::size_t{sw} * sh * 4);
    for (auto& b : src) b = static_cast<std::uint8_t>(rng());
    const auto want = reference_box(src, sw, sh, tw, th);
    EXPECT_EQ(downscale_box(src, sw, sh, tw, th), want)
        << sw << "x" << sh << " -> " << tw << "x" << th;
    downscale_box_into(src, sw, sh, tw, th, kept);
    EXPECT_EQ(kept, want) << "kept buffer, " << sw << "x" << sh << " -> " << tw << "x" << th;
  }
  // All bytes at 255 over a large span must not overflow.
  const std::vector<std::uint8_t> white(300 * 300 * 4, 255);
  EXPECT_EQ(downscale_box(white, 300, 300, 2, 3), std::vector<std::uint8_t>(2 * 3 * 4, 255));
}

// Rectangles of the source redrawn one after another: the kept target
// brought up to date from them equals a whole downscale of the new source,
// and only a part of the target is computed again for a small change.
TEST(DownscaleBox, KeptTargetFollowsChangedRectangles) {
  std::mt19937 rng(7);
  const std::array<std::uint32_t, 4> sizes[] = {
      {1920, 1080, 1344, 756},  // 70 %: spans of one and two pixels
      {97, 31, 13, 7},          // uneven shrink
      {5, 3, 17, 11},           // enlarge
  };
  for (const auto& [sw, sh, tw, th] : sizes) {
    SCOPED_TRACE(std::to_string(sw) + "x" + std::to_string(sh));
    std::vector<std::uint8_t> src(std::size_t{sw} * sh * 4);
    for (auto& b : src) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> kept;
    downscale_box_into(src, sw, sh, tw, th, kept);
    std::vector<CaptureRect> updated;
    for (int round = 0; round < 20; ++round) {
      std::vector<CaptureRect> changed;
      for (int n = 0; n < 3; ++n) {
        const auto x = static_cast<std::int32_t>(rng() % sw);
        const auto y = static_cast<std::int32_t>(rng() % sh);
        CaptureRect r{x, y, 1 + static_cast<std::uint32_t>(rng() % (sw / 4 + 1)),
                      1 + static_cast<std::uint32_t>(rng() % (sh / 4 + 1))};
        if (round % 5 == 0) r = {x - 3, y - 3, r.width + 3, r.height + 3};  // off the edges
        for (std::int64_t yy = std::max(r.top, 0);
             yy < std::min<std::int64_t>(std::int64_t{r.top} + r.height, sh); ++yy) {
          for (std::int64_t xx = std::max(r.left, 0);
               xx < std::min<std::int64_t>(std::int64_t{r.left} + r.width, sw); ++xx) {
            src[(static_cast<std::size_t>(yy) * sw + static_cast<std::size_t>(xx)) * 4] =
                static_cast<std::uint8_t>(rng());
          }
        }
        changed.push_back(r);
      }
      downscale_box_changes(src, sw, sh, tw, th, changed, kept, updated);
      ASSERT_EQ(kept, downscale_box(src, sw, sh, tw, th)) << "round " << round;
      for (const CaptureRect& u : updated) {
        EXPECT_TRUE(u.left >= 0 && u.top >= 0 && u.left + u.width <= tw && u.top + u.height <= th);
      }
    }
    // A one-pixel change reaches only the target pixels whose spans hold it.
    src[0] ^= 0xFF;
    downscale_box_changes(src, sw, sh, tw, th, std::vector{CaptureRect{0, 0, 1, 1}}, kept, updated);
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_LE(updated[0].width, tw / sw + 1);
    EXPECT_LE(updated[0].height, th / sh + 1);
    EXPECT_EQ(kept, downscale_box(src, sw, sh, tw, th));
  }
  // A target of the wrong size is computed whole.
  std::vector<std::uint8_t> src(8 * 8 * 4, 90);
  std::vector<std::uint8_t> wrong(5, 0);
  std::vector<CaptureRect> updated;
  downscale_box_changes(src, 8, 8, 4, 4, std::vector{CaptureRect{0, 0, 1, 1}}, wrong, updated);
  EXPECT_EQ(wrong, downscale_box(src, 8, 8, 4, 4));
  EXPECT_EQ(updated, (std::vector{CaptureRect{0, 0, 4, 4}}));
}

TEST(DownscaleBox, DegenerateInputsGiveZeroFilledTarget) {
  const std::vector<std::uint8_t> zero4(2 * 2 * 4, 0);
  const std::vector<std::uint8_t> pixels(16, 200);
  EXPECT_EQ(downscale_box(pixels, 0, 2, 2, 2), zero4);
  EXPECT_EQ(downscale_box(pixels, 4, 4, 2, 2), zero4);  // source shorter than 4 × 4
  EXPECT_TRUE(downscale_box(pixels, 2, 2, 0, 5).empty());
  std::vector<std::uint8_t> kept(64, 0xAB);
  downscale_box_into(pixels, 4, 4, 2, 2, kept);
  EXPECT_EQ(kept, zero4);
}

}  // namespace
}  // namespace ty::screen_capture
