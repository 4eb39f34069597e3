/*
 * Copies a frame's rows into a tightly packed frame and hashes its tiles in the same pass. start()
 * sets the size and clears the state, then copy_rows() takes the rows from top to bottom in runs
 * of any length. hash_row() carries each tile's four chains from row to row and folds them into
 * hashes_ when a tile row ends.
 */
#include "ty/screen_capture/tile_hash_copy.hpp"

#include <algorithm>
#include <cstring>

#include "tile_chains.hpp"

namespace ty::screen_capture {

using tile_chains::Chains;

namespace {

Chains load(const std::uint64_t* at) {
  Chains c(0);
  c.h0 = at[0];
  c.h1 = at[1];
  c.h2 = at[2];
  c.h3 = at[3];
  return c;
}

void store(const Chains& c, std::uint64_t* at) {
  at[0] = c.h0;
  at[1] = c.h1;
  at[2] = c.h2;
  at[3] = c.h3;
}

}  // namespace

void TileHashCopy::start(std::uint32_t width, std::uint32_t height) {
  width_ = width;
  height_ = height;
  next_row_ = 0;
  const std::uint32_t across = (width + kTileSize - 1) / kTileSize;
  const std::uint32_t down = (height + kTileSize - 1) / kTileSize;
  // Four chains for each tile across, for one tile row only: hash_row() seeds them again at the
  // top of the next.
  chains_.assign(std::size_t{across} * 4, 0);
  hashes_.assign(std::size_t{across} * down, 0);
}

void TileHashCopy::copy_rows(const std::uint8_t* source, std::size_t source_stride,
                             std::uint32_t rows, std::uint8_t* target) {
  const std::size_t row_bytes = std::size_t{width_} * 4;
  // Rows past the bottom are ignored: with height 70 and 64 rows done, a run of 10 copies 6.
  rows = std::min(rows, height_ - next_row_);
  for (std::uint32_t i = 0; i < rows; ++i) {
    // hash_row() advances next_row_, so target is the start of the whole frame while source is the
    // first row of this run.
    hash_row(source + std::size_t{i} * source_stride, target + std::size_t{next_row_} * row_bytes);
  }
}

void TileHashCopy::hash_row(const std::uint8_t* row, std::uint8_t* out) {
  const std::uint32_t across = (width_ + kTileSize - 1) / kTileSize;
  const std::uint32_t whole = width_ / kTileSize;
  const std::uint32_t tile_row = next_row_ / kTileSize;
  const std::uint32_t tile_height = std::min(kTileSize, height_ - kTileSize * tile_row);
  const std::uint32_t y = next_row_ % kTileSize;
  if (y == 0) {
    for (std::uint32_t tx = 0; tx < across; ++tx) {
      const std::uint32_t tile_width = std::min(kTileSize, width_ - kTileSize * tx);
      // The seed is the tile's pixel count, so a cut tile starts from other chains than a whole
      // one.
      store(Chains(std::uint64_t{tile_width} * tile_height), &chains_[std::size_t{tx} * 4]);
    }
  }
  constexpr std::size_t kTileBytes = std::size_t{kTileSize} * 4;
  std::uint32_t tx = 0;
  // Four tiles at a time: sixteen chains that do not wait for each other.
  for (; tx + 4 <= whole; tx += 4) {
    std::uint64_t* at = &chains_[std::size_t{tx} * 4];
    Chains a = load(at);
    Chains b = load(at + 4);
    Chains c = load(at + 8);
    Chains d = load(at + 12);
    const std::uint8_t* p = row + tx * kTileBytes;
    std::uint8_t* o = out + tx * kTileBytes;
    // Each piece is stored as soon as it is read, so that the copy and the
    // hash go over the row once.
    for (std::size_t q = 0; q < kTileBytes; q += 32) {
      std::memcpy(o + q, p + q, 32);
      a.mix_four(p + q);
      std::memcpy(o + kTileBytes + q, p + kTileBytes + q, 32);
      b.mix_four(p + kTileBytes + q);
      std::memcpy(o + 2 * kTileBytes + q, p + 2 * kTileBytes + q, 32);
      c.mix_four(p + 2 * kTileBytes + q);
      std::memcpy(o + 3 * kTileBytes + q, p + 3 * kTileBytes + q, 32);
      d.mix_four(p + 3 * kTileBytes + q);
    }
    store(a, at);
    store(b, at + 4);
    store(c, at + 8);
    store(d, at + 12);
  }
  for (; tx < across; ++tx) {
    std::uint64_t* at = &chains_[std::size_t{tx} * 4];
    Chains h = load(at);
    // At width 97 the second tile is 33 pixels wide, so part_row() gets 132 bytes: 128 as words,
    // the last four singly.
    const std::size_t bytes = std::size_t{std::min(kTileSize, width_ - kTileSize * tx)} * 4;
    std::memcpy(out + tx * kTileBytes, row + tx * kTileBytes, bytes);
    if (tx < whole) {
      h.whole_row(row + tx * kTileBytes);
    } else {
      h.part_row(row + tx * kTileBytes, bytes);
    }
    store(h, at);
  }
  ++next_row_;
  // The last tile row may be short: at height 70 it has 6 rows and is folded at y = 5.
  if (y + 1 == tile_height) {
    for (std::uint32_t t = 0; t < across; ++t) {
      hashes_[std::size_t{tile_row} * across + t] = load(&chains_[std::size_t{t} * 4]).fold();
    }
  }
}

}  // namespace ty::screen_capture
