#include "ty/screen_capture/canvas.hpp"

#include <algorithm>
#include <cstring>

namespace ty::screen_capture {

std::expected<void, ImageError> TileCanvas::apply_tiles(std::uint32_t picture_width,
                                                        std::uint32_t picture_height,
                                                        std::uint32_t tile_size,
                                                        std::span<const EncodedTile> tiles) {
  if (picture_width > kMaxCanvasSide || picture_height > kMaxCanvasSide) {
    return std::unexpected(ImageError::TooLarge);
  }
  if (!pixels || width != picture_width || height != picture_height) {
    width = picture_width;
    height = picture_height;
    pixels.emplace(std::size_t{width} * height * 4, 0);
  }
  for (const auto& tile : tiles) {
    // A tile can never show more than the canvas, so a bigger one is refused
    // from its header instead of being decoded.
    DecodedImage& decoded = scratch_tile;
    if (auto done = decoder.decode(tile.jpeg, kMaxCanvasSide, decoded); !done) {
      return std::unexpected(done.error());
    }
    const std::uint64_t x0 = std::uint64_t{tile.column} * tile_size;
    const std::uint64_t y0 = std::uint64_t{tile.row} * tile_size;
    if (x0 >= width || y0 >= height) continue;
    const std::uint64_t copy_width = std::min<std::uint64_t>(decoded.width, width - x0);
    const std::uint64_t copy_height = std::min<std::uint64_t>(decoded.height, height - y0);
    for (std::uint64_t y = 0; y < copy_height; ++y) {
      std::memcpy(pixels->data() + ((y0 + y) * width + x0) * 4,
                  decoded.pixels.data() + y * decoded.width * 4, copy_width * 4);
    }
  }
  return {};
}

std::expected<void, ImageError> TileCanvas::load_jpeg(std::span<const std::uint8_t> jpeg) {
  // Decoded into the canvas's own buffer: a new frame-sized buffer takes a
  // page fault for every 4 KiB page it is first written to, which costs more
  // than the decoding itself.
  DecodedImage decoded;
  if (pixels) decoded.pixels = std::move(*pixels);
  pixels.reset();
  if (auto done = decoder.decode(jpeg, kMaxCanvasSide, decoded); !done) {
    width = 0;
    height = 0;
    return std::unexpected(done.error());
  }
  width = decoded.width;
  height = decoded.height;
  pixels = std::move(decoded.pixels);
  return {};
}

}  // namespace ty::screen_capture
