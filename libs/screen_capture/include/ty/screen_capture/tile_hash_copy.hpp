#pragma once
// Copies a captured picture into a frame's buffer row by row and hashes each
// row while it is in the cache: once every row has passed, the hash of each
// tile equals tile_hash of the frame, without reading the frame again.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ty::screen_capture {

class TileHashCopy {
 public:
  // Starts a picture of this size; its rows come from the top, in order.
  void start(std::uint32_t width, std::uint32_t height);

  // Copies the next `rows` rows (width × 4 bytes each, `source_stride` bytes
  // apart from `source`) to the same rows of `target`, the frame's buffer
  // (width × 4 bytes a row), hashing them on the way.
  void copy_rows(const std::uint8_t* source, std::size_t source_stride, std::uint32_t rows,
                 std::uint8_t* target);

  // Whether every row of the picture has been copied.
  bool complete() const { return height_ != 0 && next_row_ == height_; }

  // tile_hash of each tile, row of tiles by row of tiles (complete pictures
  // only); the vector is kept from picture to picture.
  std::vector<std::uint64_t>& hashes() { return hashes_; }

 private:
  // Copies the next row to `out` and hashes it into the chains of its tiles.
  void hash_row(const std::uint8_t* row, std::uint8_t* out);

  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t next_row_ = 0;
  std::vector<std::uint64_t> chains_;  // four per tile of the current row of tiles
  std::vector<std::uint64_t> hashes_;
};

}  // namespace ty::screen_capture
