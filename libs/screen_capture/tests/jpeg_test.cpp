/*
 * Checks JPEG encoding and decoding of BGRA pixels, and the canvas that paints decoded tiles into
 * one picture. The encoder tests compare output bytes or read the header back through TurboJPEG,
 * while pixel checks allow a small tolerance because JPEG is lossy. The canvas tests build their
 * input with solid_jpeg() and look at single pixels at the edges of the painted areas. Refusals
 * are checked together with the state they leave behind: an untouched output, a kept canvas or a
 * dropped one.
 */
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <string_view>
#include <utility>

#include "test_pictures.hpp"
#include "ty/screen_capture/canvas.hpp"
#include "ty/screen_capture/jpeg.hpp"

namespace ty::screen_capture {
namespace {

using testing::make_picture;
using testing::psnr;

// The chroma subsampling and size recorded in a JPEG header.
struct Header {
  // The subsampling starts at -1 because 0 is TJSAMP_444, which a header that was never read would
  // then seem to have.
  int width = 0, height = 0, subsampling = -1;
};
// Asks TurboJPEG directly, so the checks do not depend on the project's own decoder.
Header read_header(const std::vector<std::uint8_t>& jpeg) {
  Header h;
  tjhandle handle = tjInitDecompress();
  int colorspace = 0;
  tjDecompressHeader3(handle, const_cast<unsigned char*>(jpeg.data()), jpeg.size(), &h.width,
                      &h.height, &h.subsampling, &colorspace);
  tjDestroy(handle);
  return h;
}

TEST(Jpeg, QualityClampAndSubsampling) {
  const auto picture = make_picture(96, 64);
  // EXPECT is used because ASSERT returns without a value, which a lambda that returns the JPEG
  // cannot do.
  auto at = [&](std::uint8_t q) {
    auto jpeg = encode_jpeg(picture.pixels, 96, 64, q);
    EXPECT_TRUE(jpeg);
    return *jpeg;
  };
  EXPECT_EQ(at(10), at(25));  // below 25 encodes at 25
  EXPECT_EQ(at(95), at(90));  // above 90 encodes at 90
  EXPECT_EQ(read_header(at(89)).subsampling, TJSAMP_420);
  // Full chroma starts exactly at the upper quality limit, so 89 and 90 are the two sides of the
  // switch.
  EXPECT_EQ(read_header(at(90)).subsampling, TJSAMP_444);
  EXPECT_EQ(read_header(at(95)).subsampling, TJSAMP_444);
  const Header h = read_header(at(70));
  EXPECT_EQ(h.width, 96);
  EXPECT_EQ(h.height, 64);
}

TEST(Jpeg, RoundTripKeepsPixelOrderWithinTolerance) {
  const auto picture = make_picture(160, 120, 11);
  auto jpeg = encode_jpeg(picture.pixels, 160, 120, 90);
  ASSERT_TRUE(jpeg);
  auto decoded = decode_jpeg_to_bgra(*jpeg);
  ASSERT_TRUE(decoded) << image_error_text(decoded.error());
  EXPECT_EQ(decoded->width, 160u);
  // JPEG stores no alpha, so the decoder has to fill the fourth byte of each pixel itself.
  EXPECT_EQ(decoded->pixels[3], 255);  // alpha
  EXPECT_GT(psnr(decoded->pixels, picture.pixels), 35.0);
}

TEST(Jpeg, EncoderRefusalsLeaveOutputUntouched) {
  std::vector<std::uint8_t> out{1, 2, 3};
  // A 2 × 2 picture needs 2 × 2 × 4 = 16 bytes; this is one short.
  const std::vector<std::uint8_t> short_buffer(15);
  auto mismatch = encode_jpeg_bgra(short_buffer, 2, 2, 70, out);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), ImageError::SizeMismatch);
  // The buffer has the right length for 65536 × 1, so only the side can be refused: JPEG stores
  // sides in 16 bits, at most 65535.
  const std::vector<std::uint8_t> wide(65536 * 4);
  auto overflow = encode_jpeg_bgra(wide, 65536, 1, 70, out);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error(), ImageError::SizeOverflow);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3}));

  // A reused output vector holds exactly the new JPEG.
  std::vector<std::uint8_t> reused(100000, 0xEE);
  const auto picture = make_picture(8, 8);
  ASSERT_TRUE(encode_jpeg_bgra(picture.pixels, 8, 8, 70, reused));
  // The vector began far longer than this small JPEG, so it must shrink; leftover 0xEE bytes would
  // make the two differ.
  EXPECT_EQ(reused, *encode_jpeg(picture.pixels, 8, 8, 70));
}

TEST(Jpeg, DecoderRefusesGarbageAndOversizedHeaders) {
  // Nothing at all, the start of a PNG signature, and 64 fill bytes that never reach a marker.
  for (const std::vector<std::uint8_t>& bad :
       {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'},
        std::vector<std::uint8_t>(64, 0xFF)}) {
    auto result = decode_jpeg_to_bgra(bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ImageError::DecodeFailed);
  }
  // A real JPEG header patched to claim 65,000 × 65,000 pixels (about 16 GB).
  const auto picture = make_picture(16, 16);
  auto jpeg = *encode_jpeg(picture.pixels, 16, 16, 70);
  // The bound keeps i + 8, the last byte patched, inside the buffer.
  for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {  // start of frame: height at +5, width at +7
      // 0xFDE8 is 253 × 256 + 232 = 65000, written high byte first to both height and width.
      jpeg[i + 5] = jpeg[i + 7] = 0xFD;
      jpeg[i + 6] = jpeg[i + 8] = 0xE8;
      break;
    }
  }
  // TurboJPEG still accepts the patched header, so the refusal below is about the claimed size and
  // not about a damaged file.
  ASSERT_EQ(read_header(jpeg).width, 65000);
  auto refused = decode_jpeg_to_bgra(jpeg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ImageError::DecodeFailed);
}

TEST(Jpeg, EveryErrorHasItsText) {
  const std::pair<ImageError, std::string_view> texts[] = {
      {ImageError::SizeMismatch, "boyut uyuşmuyor"},  {ImageError::SizeOverflow, "boyut taşması"},
      {ImageError::EncodeFailed, "jpeg kodlanamadı"}, {ImageError::DecodeFailed, "jpeg çözülemedi"},
      {ImageError::TooLarge, "kare çok büyük"},
  };
  for (const auto& [error, text] : texts) EXPECT_EQ(image_error_text(error), text);
}

// Gives all four bytes of a pixel the same value, which makes a grey that survives JPEG within
// about 2 steps. The fourth byte is lost in encoding and comes back as 255. Widening w first keeps
// the byte count out of 32-bit arithmetic.
std::vector<std::uint8_t> solid_jpeg(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
  return *encode_jpeg(std::vector<std::uint8_t>(std::size_t{w} * h * 4, value), w, h, 90);
}

TEST(TileCanvas, PaintsClippedTilesOnAFreshBlackCanvas) {
  TileCanvas canvas;
  // A 100 × 70 picture; a 64 × 64 tile at (1, 1) covers columns 64..99 and rows 64..69 only.
  std::vector<EncodedTile> tiles{{solid_jpeg(64, 64, 200), 1, 1}, {solid_jpeg(80, 8, 100), 0, 0}};
  ASSERT_TRUE(canvas.apply_tiles(100, 70, 64, tiles));
  ASSERT_TRUE(canvas.pixels);
  EXPECT_EQ(canvas.pixels->size(), 100u * 70u * 4u);
  // Reads the first colour byte of a pixel. The row length of 100 is fixed here, so it cannot be
  // used after the canvas changes to 90 columns.
  auto at = [&](std::uint32_t x, std::uint32_t y) { return (*canvas.pixels)[(y * 100 + x) * 4]; };
  EXPECT_NEAR(at(99, 69), 200, 2);
  EXPECT_NEAR(at(64, 64), 200, 2);
  EXPECT_EQ(at(63, 63), 0);        // untouched stays black
  EXPECT_NEAR(at(79, 7), 100, 2);  // a tile larger than the tile size is drawn whole
  EXPECT_EQ(at(80, 7), 0);

  // A new picture size starts again from black.
  std::vector<EncodedTile> small{{solid_jpeg(8, 8, 50), 0, 0}};
  ASSERT_TRUE(canvas.apply_tiles(90, 70, 64, small));
  EXPECT_EQ(canvas.width, 90u);
  // The last pixel, number 69 × 90 + 89 = 6299, lies far outside the 8 × 8 tile.
  EXPECT_EQ((*canvas.pixels)[(69 * 90 + 89) * 4], 0);
}

TEST(TileCanvas, StopsAtTheFirstBadTileAndRefusesHugePictures) {
  TileCanvas canvas;
  std::vector<EncodedTile> tiles{
      {solid_jpeg(64, 64, 120), 0, 0}, {{1, 2, 3}, 1, 0}, {solid_jpeg(64, 64, 120), 0, 1}};
  auto result = canvas.apply_tiles(128, 128, 64, tiles);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ImageError::DecodeFailed);
  EXPECT_NEAR((*canvas.pixels)[0], 120, 2);        // painted before the failure
  // Row 64, column 0 is the first pixel of the third tile, which is valid but comes after the
  // broken one.
  EXPECT_EQ((*canvas.pixels)[(64 * 128) * 4], 0);  // after it: not painted

  auto huge = canvas.apply_tiles(8193, 10, 64, {});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), ImageError::TooLarge);
  // The size is refused before the canvas is touched, so the 128 × 128 picture survives.
  EXPECT_EQ(canvas.width, 128u);  // unchanged
  // 8192 is the largest width accepted, one below the refused 8193.
  EXPECT_TRUE(canvas.apply_tiles(8192, 1, 64, {}));
}

TEST(TileCanvas, LoadJpegReplacesOrDropsTheCanvas) {
  TileCanvas canvas;
  ASSERT_TRUE(canvas.load_jpeg(solid_jpeg(30, 20, 77)));
  EXPECT_EQ(canvas.width, 30u);
  EXPECT_EQ(canvas.height, 20u);
  EXPECT_FALSE(canvas.load_jpeg(std::vector<std::uint8_t>{0, 1}));
  // Unlike a refused apply_tiles(), a failed load_jpeg() leaves no picture, so an old one cannot
  // pass for the new.
  EXPECT_FALSE(canvas.pixels);
  auto huge = canvas.load_jpeg(solid_jpeg(8200, 8, 1));
  ASSERT_FALSE(huge);
  // The same bound is reported as DecodeFailed here, because it is the JPEG that is too wide and
  // not a size passed by the caller.
  EXPECT_EQ(huge.error(), ImageError::DecodeFailed);
  EXPECT_FALSE(canvas.pixels);
  // Tiles larger than the canvas bound are refused too.
  std::vector<EncodedTile> wide{{solid_jpeg(8200, 8, 1), 0, 0}};
  EXPECT_FALSE(canvas.apply_tiles(64, 64, 64, wide));
}

TEST(TileCanvas, LoadJpegDecodesIntoTheBufferItHas) {
  TileCanvas canvas;
  ASSERT_TRUE(canvas.load_jpeg(solid_jpeg(64, 32, 10)));
  // An equal address after the second load shows that the pixels were decoded in place, without a
  // new allocation.
  const std::uint8_t* buffer = canvas.pixels->data();
  ASSERT_TRUE(canvas.load_jpeg(solid_jpeg(64, 32, 200)));
  EXPECT_EQ(canvas.pixels->data(), buffer);
  EXPECT_NEAR((*canvas.pixels)[0], 200, 2);
  EXPECT_NEAR(canvas.pixels->back(), 255, 0);  // alpha
  // Another size: the buffer fits the new picture.
  ASSERT_TRUE(canvas.load_jpeg(solid_jpeg(16, 8, 120)));
  EXPECT_EQ(canvas.width, 16u);
  EXPECT_EQ(canvas.pixels->size(), 16u * 8u * 4u);
  ASSERT_TRUE(canvas.load_jpeg(solid_jpeg(80, 40, 60)));
  // 12,800 bytes, more than the 8,192 of the first picture, so the buffer has to grow as well as
  // shrink.
  EXPECT_EQ(canvas.pixels->size(), 80u * 40u * 4u);
  EXPECT_NEAR((*canvas.pixels)[(80 * 40 - 1) * 4], 60, 2);
}

}  // namespace
}  // namespace ty::screen_capture
