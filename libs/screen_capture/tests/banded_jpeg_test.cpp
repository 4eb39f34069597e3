#include <gtest/gtest.h>

#include "test_pictures.hpp"
#include "ty/screen_capture/banded_jpeg.hpp"
#include "ty/screen_capture/jpeg.hpp"

namespace ty::screen_capture {
namespace {

using testing::make_picture;
using testing::psnr;

// Redraws pixel rows [top, top + height) of a frame.
void redraw_rows(CapturedFrame& frame, std::uint32_t top, std::uint32_t height) {
  for (std::uint32_t y = top; y < top + height; ++y) {
    for (std::uint32_t x = 0; x < frame.width; ++x) {
      std::uint8_t& green = frame.pixels[(std::size_t{y} * frame.width + x) * 4 + 1];
      green = static_cast<std::uint8_t>(255 - green);
    }
  }
}

std::vector<std::uint8_t> encoded_anew(const CapturedFrame& frame, std::uint8_t quality) {
  BandedJpegEncoder fresh;
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(fresh.encode(frame, quality, out));
  return out;
}

// Bands kept from the frame before and bands encoded again give the bytes of
// the whole frame encoded anew, at both chroma layouts (bands of 16 and 8
// rows), with sides that are not whole bands; the result decodes to the
// picture the usual encoder gives.
TEST(BandedJpeg, ReusedBandsGiveTheBytesOfAWholeEncode) {
  struct Case {
    std::uint32_t width, height;
    std::uint8_t quality;
    std::uint32_t top, rows;  // redrawn and marked
  };
  const Case cases[] = {
      {200, 150, 70, 40, 3},    // inside one band of 16
      {200, 150, 70, 140, 10},  // the last, short band
      {200, 150, 70, 0, 70},    // a run of bands from the first
      {96, 61, 90, 9, 20},      // 4:4:4, bands of 8
      {333, 257, 25, 128, 64},  // a tile row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " q" << int(c.quality)
                                      << " rows " << c.top << "+" << c.rows);
    auto frame = make_picture(c.width, c.height, 3);
    BandedJpegEncoder encoder;
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(encoder.encode(frame, c.quality, out));
    EXPECT_EQ(out, encoded_anew(frame, c.quality));
    redraw_rows(frame, c.top, c.rows);
    encoder.mark_changed(c.top, c.rows);
    ASSERT_TRUE(encoder.encode(frame, c.quality, out));
    EXPECT_EQ(out, encoded_anew(frame, c.quality));
    auto decoded = decode_jpeg_to_bgra(out);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, c.width);
    EXPECT_EQ(decoded->height, c.height);
    // The picture the usual encoder gives at that quality.
    auto usual =
        decode_jpeg_to_bgra(encode_jpeg(frame.pixels, c.width, c.height, c.quality).value());
    ASSERT_TRUE(usual);
    EXPECT_GT(psnr(decoded->pixels, usual->pixels), 45.0);
  }
}

// Unmarked bands really are taken as they were (the redraw does not show),
// also for a quality used before another one, while a new quality, a new
// size or forget() encodes everything anew.
TEST(BandedJpeg, OnlyMarkedBandsAreEncodedAgain) {
  auto frame = make_picture(128, 96, 1);
  const auto before = frame;
  BandedJpegEncoder encoder;
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(encoder.encode(frame, 70, out));
  ASSERT_TRUE(encoder.encode(frame, 75, out));
  redraw_rows(frame, 32, 16);
  ASSERT_TRUE(encoder.encode(frame, 70, out));
  EXPECT_EQ(out, encoded_anew(before, 70));
  ASSERT_TRUE(encoder.encode(frame, 75, out));
  EXPECT_EQ(out, encoded_anew(before, 75));

  ASSERT_TRUE(encoder.encode(frame, 60, out));
  EXPECT_EQ(out, encoded_anew(frame, 60));
  redraw_rows(frame, 0, 8);
  encoder.forget();
  ASSERT_TRUE(encoder.encode(frame, 60, out));
  EXPECT_EQ(out, encoded_anew(frame, 60));
  auto smaller = make_picture(128, 80, 1);
  ASSERT_TRUE(encoder.encode(smaller, 60, out));
  EXPECT_EQ(out, encoded_anew(smaller, 60));
}

// Marks reach the bands of every quality kept: after a change seen while
// another quality was in use, the first one is encoded again where marked.
TEST(BandedJpeg, MarksReachEveryQualityKept) {
  auto frame = make_picture(160, 120, 4);
  BandedJpegEncoder encoder;
  std::vector<std::uint8_t> out;
  for (std::uint8_t q : {70, 73, 76, 79}) ASSERT_TRUE(encoder.encode(frame, q, out));
  redraw_rows(frame, 50, 30);
  encoder.mark_changed(50, 30);
  ASSERT_TRUE(encoder.encode(frame, 76, out));
  redraw_rows(frame, 100, 5);
  encoder.mark_changed(100, 5);
  for (std::uint8_t q : {70, 73, 76, 79, 82}) {
    ASSERT_TRUE(encoder.encode(frame, q, out));
    EXPECT_EQ(out, encoded_anew(frame, q)) << int(q);
  }
}

// Rows coded in runs of any length as they arrive give the bytes of a whole
// encode, and those bands are what the encoder takes: encoding another
// picture with them gives the picture they were coded from.
TEST(BandedJpeg, BandsCodedAsRowsArriveAreTakenForTheWholeFrame) {
  struct Case {
    std::uint32_t width, height;
    std::uint8_t quality;
    std::uint32_t run;  // rows told at a time
  };
  const Case cases[] = {
      {200, 150, 70, 1},                      // row by row: bands coded one at a time
      {200, 150, 70, 64},                     // strips, the last one short
      {200, 150, 70, 150},                    // all at once
      {96, 61, 90, 5},                        // 4:4:4, bands of 8, runs across band edges
      {333, 257, 25, 40},  {64, 16, 70, 16},  // a single band
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.width << "x" << c.height << " q" << int(c.quality) << " runs of " << c.run);
    const auto frame = make_picture(c.width, c.height, 3);
    FullFrameBands bands;
    bands.start(c.width, c.height, c.quality);
    for (std::uint32_t end = c.run;; end += c.run) {
      EXPECT_FALSE(bands.complete());
      bands.rows_final(frame, std::min(end, c.height));
      if (end >= c.height) break;
    }
    ASSERT_TRUE(bands.complete());
    BandedJpegEncoder encoder;
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(encoder.encode(make_picture(c.width, c.height, 9), c.quality, out, &bands));
    EXPECT_EQ(out, encoded_anew(frame, c.quality));
    EXPECT_FALSE(bands.complete());  // taken
  }
}

// Bands are not taken when they are not all there or do not fit the encode:
// rows dropped part way are coded again from the top, and bands of another
// quality or size, or of a run that did not reach the bottom, are ignored.
TEST(BandedJpeg, BandsThatDoNotFitTheEncodeAreNotTaken) {
  const auto frame = make_picture(200, 150, 3);
  const auto other = make_picture(200, 150, 9);
  BandedJpegEncoder encoder;
  std::vector<std::uint8_t> out;
  FullFrameBands bands;

  bands.start(200, 150, 70);
  bands.rows_final(frame, 64);
  bands.rows_dropped();
  bands.rows_final(other, 150);
  ASSERT_TRUE(encoder.encode(other, 70, out, &bands));
  EXPECT_EQ(out, encoded_anew(other, 70));

  struct Case {
    const char* what;
    std::uint32_t height;
    std::uint8_t quality;
    std::uint32_t rows;
  };
  const Case cases[] = {
      {"another quality", 150, 60, 150},
      {"another size", 144, 70, 150},
      {"rows missing", 150, 70, 149},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bands.start(200, c.height, c.quality);
    bands.rows_final(frame, c.rows);
    BandedJpegEncoder fresh;
    ASSERT_TRUE(fresh.encode(other, 70, out, &bands));
    EXPECT_EQ(out, encoded_anew(other, 70));
  }
}

TEST(BandedJpeg, RefusesWhatTheEncoderRefuses) {
  BandedJpegEncoder encoder;
  std::vector<std::uint8_t> out;
  CapturedFrame broken{std::vector<std::uint8_t>(10), 64, 64};
  EXPECT_EQ(encoder.encode(broken, 70, out).error(), ImageError::SizeMismatch);
  CapturedFrame empty{{}, 0, 0};
  EXPECT_EQ(encoder.encode(empty, 70, out).error(), ImageError::EncodeFailed);
}

}  // namespace
}  // namespace ty::screen_capture
