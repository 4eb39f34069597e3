#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "test_pictures.hpp"
#include "ty/screen_capture/diff.hpp"
#include "ty/screen_capture/tile_hash_copy.hpp"

namespace ty::screen_capture {
namespace {

using testing::make_picture;

// Marks tiles dirty by changing one pixel in each of the first `count` tiles.
void touch_tiles(CapturedFrame& frame, std::uint32_t count) {
  const std::uint32_t across = (frame.width + 63) / 64;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t x = (i % across) * 64;
    const std::uint32_t y = (i / across) * 64;
    frame.pixels[(std::size_t{y} * frame.width + x) * 4] ^= 0xFF;
  }
}

// The tile hash written out the plain way: four chains, word i of a row in
// chain i mod 4, the bytes after the last whole word in chain 0, then the
// chains folded into one.
std::uint64_t reference_hash(const CapturedFrame& f, std::uint32_t tx, std::uint32_t ty) {
  const std::uint32_t tw = std::min(64u, f.width - 64 * tx);
  const std::uint32_t th = std::min(64u, f.height - 64 * ty);
  const auto mix = [](std::uint64_t h, std::uint64_t v) {
    return std::rotl((h ^ v) * 0x9E3779B97F4A7C15ull, 29);
  };
  std::uint64_t h[4];
  for (std::uint64_t k = 0; k < 4; ++k) h[k] = std::uint64_t{tw} * th ^ (0xcbf29ce484222325ull + k);
  for (std::uint32_t row = 0; row < th; ++row) {
    const std::uint8_t* p = &f.pixels[(std::size_t{64} * ty + row) * f.width * 4 + 256 * tx];
    const std::size_t n = tw * 4;
    std::size_t i = 0;
    for (std::size_t word = 0; i + 8 <= n; i += 8, ++word) {
      std::uint64_t v = 0;
      for (int b = 7; b >= 0; --b) v = v << 8 | p[i + b];
      h[word % 4] = mix(h[word % 4], v);
    }
    for (; i < n; ++i) h[0] = (h[0] ^ p[i]) * 0x100000001B3ull;
  }
  return mix(mix(mix(h[0], h[1]), h[2]), h[3]);
}

TEST(TileHash, EdgeTilesOfOddAndEvenWidths) {
  for (std::uint32_t width : {100u, 97u}) {  // edge tiles of 36 and 33 pixels
    auto frame = make_picture(width, 70, 3);
    for (std::uint32_t ty = 0; ty < 2; ++ty) {
      for (std::uint32_t tx = 0; tx < 2; ++tx) {
        EXPECT_EQ(tile_hash(frame, tx, ty), reference_hash(frame, tx, ty)) << width << " " << tx;
      }
    }
  }
  // The differ must store the same values.
  DifferState state;
  auto wide = make_picture(1920 + 33, 70, 5);  // 30 whole tiles and a 33-pixel one per row
  ASSERT_TRUE(encode_frame_diff(state, wide, 70, false));
  for (std::uint32_t ty = 0; ty < 2; ++ty) {
    for (std::uint32_t tx = 0; tx < 31; ++tx) {
      EXPECT_EQ(state.tile_hashes.at(tx << 16 | ty), reference_hash(wide, tx, ty))
          << tx << "," << ty;
    }
  }
  // The fourth byte takes part in the hash.
  auto frame = make_picture(64, 64);
  const auto before = tile_hash(frame, 0, 0);
  frame.pixels[3] = 1;
  EXPECT_NE(tile_hash(frame, 0, 0), before);
}

// The copy that hashes on the way: rows from a padded source, given a few at
// a time, land in the frame unchanged and every tile's hash equals tile_hash,
// also for edge tiles on the right and at the bottom; the copier is reused.
TEST(TileHashCopy, CopiesRowsAndHashesEveryTileAsTileHash) {
  TileHashCopy copy;
  const struct {
    std::uint32_t width, height, rows_at_once;
  } cases[] = {{64, 64, 64}, {1953, 70, 7}, {97, 129, 1}, {300, 200, 200}, {1, 1, 1}};
  for (const auto& c : cases) {
    const CapturedFrame picture = make_picture(c.width, c.height, c.width);
    const std::size_t row_bytes = std::size_t{c.width} * 4;
    const std::size_t stride = row_bytes + 12;  // as an X image with padded rows
    std::vector<std::uint8_t> source(stride * c.height, 0xAB);
    for (std::uint32_t y = 0; y < c.height; ++y) {
      std::memcpy(&source[y * stride], &picture.pixels[y * row_bytes], row_bytes);
    }
    CapturedFrame frame{std::vector<std::uint8_t>(picture.pixels.size(), 0), c.width, c.height};
    copy.start(c.width, c.height);
    for (std::uint32_t y = 0; y < c.height; y += c.rows_at_once) {
      EXPECT_FALSE(copy.complete());
      copy.copy_rows(&source[y * stride], stride, c.rows_at_once, frame.pixels.data());
    }
    ASSERT_TRUE(copy.complete());
    EXPECT_EQ(frame.pixels, picture.pixels) << c.width << "x" << c.height;
    const std::uint32_t across = (c.width + 63) / 64;
    const std::uint32_t down = (c.height + 63) / 64;
    ASSERT_EQ(copy.hashes().size(), std::size_t{across} * down);
    for (std::uint32_t ty = 0; ty < down; ++ty) {
      for (std::uint32_t tx = 0; tx < across; ++tx) {
        EXPECT_EQ(copy.hashes()[ty * across + tx], tile_hash(picture, tx, ty))
            << c.width << "x" << c.height << " tile " << tx << "," << ty;
      }
    }
  }
}

// Hashes the capture computed are taken instead of hashing: the state and the
// result are those of a differ that hashed the frame itself.
TEST(EncodeFrameDiff, TakesTheCapturesHashesAsItsOwn) {
  const CapturedFrame first = make_picture(200, 130, 1);
  CapturedFrame second = first;
  touch_tiles(second, 2);
  DifferState told;
  DifferState hashing;
  FrameChanges changes;
  for (const CapturedFrame* f : {&first, static_cast<const CapturedFrame*>(&second)}) {
    ++changes.number;
    changes.tile_hashes.clear();
    for (std::uint32_t ty = 0; ty < 3; ++ty) {
      for (std::uint32_t tx = 0; tx < 4; ++tx) changes.tile_hashes.push_back(tile_hash(*f, tx, ty));
    }
    auto a = encode_frame_diff(told, *f, 70, false, &changes);
    auto b = encode_frame_diff(hashing, *f, 70, false);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(told.tile_hashes, hashing.tile_hashes);
    ASSERT_EQ(a->index(), b->index());
    if (auto* tiles = std::get_if<std::vector<EncodedTile>>(&*a)) {
      const auto& others = std::get<std::vector<EncodedTile>>(*b);
      ASSERT_EQ(tiles->size(), 2u);
      ASSERT_EQ(others.size(), 2u);
      for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ((*tiles)[i].jpeg, others[i].jpeg);
    }
  }
}

TEST(EncodeFrameDiff, FullOnFirstKeyframeAndSizeChangeThenEmptyTilesWhenUnchanged) {
  DifferState state;
  auto frame = make_picture(200, 100);
  auto first = encode_frame_diff(state, frame, 70, false);
  ASSERT_TRUE(first) << image_error_text(first.error());
  EXPECT_TRUE(std::holds_alternative<FullFrameJpeg>(*first));
  EXPECT_EQ(state.tile_hashes.size(), 4u * 2u);

  auto same = encode_frame_diff(state, frame, 70, false);
  ASSERT_TRUE(same);
  ASSERT_TRUE(std::holds_alternative<std::vector<EncodedTile>>(*same));
  EXPECT_TRUE(std::get<std::vector<EncodedTile>>(*same).empty());

  auto key = encode_frame_diff(state, frame, 70, true);
  ASSERT_TRUE(key);
  EXPECT_TRUE(std::holds_alternative<FullFrameJpeg>(*key));

  auto resized = encode_frame_diff(state, make_picture(200, 90), 70, false);
  ASSERT_TRUE(resized);
  EXPECT_TRUE(std::holds_alternative<FullFrameJpeg>(*resized));

  state.reset();
  auto after_reset = encode_frame_diff(state, make_picture(200, 90), 70, false);
  ASSERT_TRUE(after_reset);
  EXPECT_TRUE(std::holds_alternative<FullFrameJpeg>(*after_reset));
}

TEST(EncodeFrameDiff, SixtyPercentBoundaryAt1080p) {
  // 30 × 17 = 510 tiles: 306 changed (exactly 60 %) still go as tiles, 307 as a full frame.
  for (auto [changed, tiles] : {std::pair{306u, true}, std::pair{307u, false}}) {
    DifferState state;
    auto frame = make_picture(1920, 1080);
    ASSERT_TRUE(encode_frame_diff(state, frame, 60, false));
    touch_tiles(frame, changed);
    auto result = encode_frame_diff(state, frame, 60, false);
    ASSERT_TRUE(result);
    ASSERT_EQ(std::holds_alternative<std::vector<EncodedTile>>(*result), tiles) << changed;
    if (tiles) {
      EXPECT_EQ(std::get<std::vector<EncodedTile>>(*result).size(), changed);
    }
  }
}

TEST(EncodeFrameDiff, DirtyTilesInRowOrderWithTheirOwnSize) {
  DifferState state;
  auto frame = make_picture(100, 130);  // 2 × 3 tiles, right column 36 wide, bottom row 2 high
  ASSERT_TRUE(encode_frame_diff(state, frame, 70, false));
  frame.pixels[(std::size_t{129} * 100 + 99) * 4] ^= 0x55;  // tile (1, 2)
  frame.pixels[0] ^= 0x55;                                  // tile (0, 0)
  auto result = encode_frame_diff(state, frame, 70, false);
  ASSERT_TRUE(result);
  const auto& tiles = std::get<std::vector<EncodedTile>>(*result);
  ASSERT_EQ(tiles.size(), 2u);
  EXPECT_EQ(tiles[0].column, 0);
  EXPECT_EQ(tiles[0].row, 0);
  EXPECT_EQ(tiles[1].column, 1);
  EXPECT_EQ(tiles[1].row, 2);
  auto decoded = decode_jpeg_to_bgra(tiles[1].jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 36u);
  EXPECT_EQ(decoded->height, 2u);
  // Each tile is the JPEG of its own pixels, read in place from the frame.
  for (const EncodedTile& tile : tiles) {
    const std::uint32_t x0 = tile.column * 64u;
    const std::uint32_t y0 = tile.row * 64u;
    const std::uint32_t tw = std::min(64u, 100u - x0);
    const std::uint32_t th = std::min(64u, 130u - y0);
    std::vector<std::uint8_t> own;
    for (std::uint32_t y = y0; y < y0 + th; ++y) {
      const auto* row = &frame.pixels[(std::size_t{y} * 100 + x0) * 4];
      own.insert(own.end(), row, row + std::size_t{tw} * 4);
    }
    EXPECT_EQ(tile.jpeg, encode_jpeg(own, tw, th, 70).value()) << tile.column << "," << tile.row;
  }
}

// A differ told which areas changed gives what one hashing every tile gives,
// for changes inside and outside the areas' tiles, runs of touched tiles that
// start anywhere in a row, and a keyframe; a report that does not follow the
// last frame (a number skipped) is not relied on.
TEST(EncodeFrameDiff, ToldChangesGiveTheSameResultAsHashingEveryTile) {
  DifferState told;
  DifferState all;
  auto frame = make_picture(1953, 200, 5);  // 31 tiles across, the last 33 wide
  std::uint64_t number = 1;
  ASSERT_TRUE(encode_frame_diff(told, frame, 70, false, nullptr));
  ASSERT_TRUE(encode_frame_diff(all, frame, 70, false));
  told.frame_number = number;

  struct Step {
    const char* what;
    CaptureRect drawn;  // pixels changed here and reported
    bool keyframe;
    std::uint64_t skip;  // added to the frame number
  };
  const Step steps[] = {
      {"six tiles from the second", {64 + 5, 70, 6 * 64 - 10, 20}, false, 0},
      {"edge tile", {1940, 130, 13, 60}, false, 0},
      {"keyframe with a small change", {300, 10, 5, 5}, true, 0},
      {"report after a skipped number", {700, 150, 30, 30}, false, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    for (std::uint32_t y = step.drawn.top; y < step.drawn.top + step.drawn.height; ++y) {
      for (std::uint32_t x = step.drawn.left; x < step.drawn.left + step.drawn.width; ++x) {
        frame.pixels[(std::size_t{y} * frame.width + x) * 4] ^= 0x5A;
      }
    }
    number += 1 + step.skip;
    const FrameChanges changes{number, false, {step.drawn}};
    auto a = encode_frame_diff(told, frame, 70, step.keyframe, &changes);
    auto b = encode_frame_diff(all, frame, 70, step.keyframe);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->index(), b->index());
    if (auto* tiles = std::get_if<std::vector<EncodedTile>>(&*a)) {
      const auto& other = std::get<std::vector<EncodedTile>>(*b);
      ASSERT_EQ(tiles->size(), other.size());
      for (std::size_t i = 0; i < tiles->size(); ++i) {
        EXPECT_EQ((*tiles)[i].column, other[i].column);
        EXPECT_EQ((*tiles)[i].row, other[i].row);
      }
    }
    EXPECT_EQ(told.tile_hashes, all.tile_hashes);
  }
}

// A full frame after tile frames (changes told or found by hashing) has the
// bytes a new differ gives for the same picture: the bands kept from the last
// full frame are reused only where no tile changed.
TEST(EncodeFrameDiff, FullFramesReuseOnlyUnchangedBands) {
  DifferState told;
  DifferState hashing;
  auto frame = make_picture(300, 260, 2);
  ASSERT_TRUE(encode_frame_diff(told, frame, 70, true, nullptr));
  ASSERT_TRUE(encode_frame_diff(hashing, frame, 70, true));
  told.frame_number = 1;
  const CaptureRect drawn[] = {{10, 70, 20, 3}, {250, 250, 40, 10}, {0, 0, 1, 1}};
  std::uint64_t number = 1;
  for (const CaptureRect& d : drawn) {
    for (std::uint32_t y = d.top; y < d.top + d.height; ++y) {
      for (std::uint32_t x = d.left; x < d.left + d.width; ++x) {
        frame.pixels[(std::size_t{y} * frame.width + x) * 4 + 2] ^= 0x3C;
      }
    }
    const FrameChanges changes{++number, false, {d}};
    ASSERT_TRUE(encode_frame_diff(told, frame, 70, false, &changes));
    ASSERT_TRUE(encode_frame_diff(hashing, frame, 70, false));
  }
  DifferState fresh;
  auto expected = encode_frame_diff(fresh, frame, 70, true);
  const FrameChanges none{++number, false, {}};
  auto a = encode_frame_diff(told, frame, 70, true, &none);
  auto b = encode_frame_diff(hashing, frame, 70, true);
  ASSERT_TRUE(expected && a && b);
  const auto& want = std::get<FullFrameJpeg>(*expected).jpeg;
  EXPECT_EQ(std::get<FullFrameJpeg>(*a).jpeg, want);
  EXPECT_EQ(std::get<FullFrameJpeg>(*b).jpeg, want);
}

TEST(EncodeFrameDiff, MismatchedBufferIsRefusedBeforeHashing) {
  DifferState state;
  CapturedFrame broken{std::vector<std::uint8_t>(10), 64, 64};
  auto result = encode_frame_diff(state, broken, 70, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ImageError::SizeMismatch);
  EXPECT_TRUE(state.tile_hashes.empty());
}

}  // namespace
}  // namespace ty::screen_capture
