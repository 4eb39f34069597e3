#pragma once
// The viewer's picture, built from full frames and painted over by tiles.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "ty/screen_capture/diff.hpp"
#include "ty/screen_capture/image_error.hpp"
#include "ty/screen_capture/jpeg.hpp"

namespace ty::screen_capture {

// Largest picture side the canvas takes; senders never exceed 1920 × 1080.
inline constexpr std::uint32_t kMaxCanvasSide = 8192;

struct TileCanvas {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::vector<std::uint8_t>> pixels;  // width × height × 4 BGRA bytes

  // Resizes to a black canvas when the picture size changed, then decodes and
  // paints each tile at (column, row) × tile_size, clipped to the picture. The
  // first tile that fails to decode (or is larger than kMaxCanvasSide) ends the
  // call with its error; tiles painted before it stay. A picture side above
  // kMaxCanvasSide is refused with TooLarge and leaves the canvas as it was.
  [[nodiscard]] std::expected<void, ImageError> apply_tiles(std::uint32_t picture_width,
                                                            std::uint32_t picture_height,
                                                            std::uint32_t tile_size,
                                                            std::span<const EncodedTile> tiles);

  // Makes a decoded full frame the canvas. On failure (DecodeFailed, also for
  // a side above kMaxCanvasSide, refused before decoding) the canvas is dropped.
  [[nodiscard]] std::expected<void, ImageError> load_jpeg(std::span<const std::uint8_t> jpeg);

  // Kept from tile to tile: one decompressor and the last tile's pixels.
  JpegDecoder decoder;
  DecodedImage scratch_tile;
};

}  // namespace ty::screen_capture
