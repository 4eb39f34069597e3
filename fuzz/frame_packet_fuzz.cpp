// Frame and tile messages from the client as the viewer reads them: a message that
// reads writes back to one that reads the same (the older forms come back as the
// newer ones, with their timestamp 0), and the viewer's picture takes the frame or
// its tiles without reading or writing outside its pixels.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "fuzz_check.hpp"
#include "ty/screen_capture/canvas.hpp"
#include "ty/screen_capture/frame_packet.hpp"

namespace capture = ty::screen_capture;

namespace {

// Pictures up to this side are painted; larger ones only take time and memory here
// (the canvas itself refuses sides above kMaxCanvasSide, which the tests show).
constexpr std::uint32_t kPaintedSide = 2048;

bool same_tiles(const capture::TilesPacket& a, const capture::TilesPacket& b) {
  if (a.width != b.width || a.height != b.height || a.tile_size != b.tile_size ||
      a.timestamp != b.timestamp || a.tiles.size() != b.tiles.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.tiles.size(); ++i) {
    if (a.tiles[i].column != b.tiles[i].column || a.tiles[i].row != b.tiles[i].row ||
        a.tiles[i].jpeg != b.tiles[i].jpeg) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto packet = capture::parse_frame_packet(std::span<const std::uint8_t>(data, size));
  if (!packet) {
    TY_FUZZ_CHECK(!capture::frame_packet_error_text(packet.error()).empty());
    return 0;
  }
  capture::TileCanvas canvas;
  if (const auto* frame = std::get_if<capture::FullFramePacket>(&*packet)) {
    auto again = capture::parse_frame_packet(capture::encode_full_frame_packet(
        frame->width, frame->height, frame->jpeg, frame->quality, frame->timestamp));
    TY_FUZZ_CHECK(again.has_value());
    const auto* same = std::get_if<capture::FullFramePacket>(&*again);
    TY_FUZZ_CHECK(same != nullptr && same->width == frame->width && same->height == frame->height &&
                  same->quality == frame->quality && same->timestamp == frame->timestamp &&
                  same->jpeg == frame->jpeg);
    if (frame->width <= kPaintedSide && frame->height <= kPaintedSide &&
        canvas.load_jpeg(frame->jpeg)) {
      TY_FUZZ_CHECK(canvas.pixels.has_value() &&
                    canvas.pixels->size() == std::size_t{canvas.width} * canvas.height * 4);
    }
    return 0;
  }
  const auto& tiles = std::get<capture::TilesPacket>(*packet);
  auto again = capture::parse_frame_packet(capture::encode_tiles_packet(
      tiles.width, tiles.height, tiles.tile_size, tiles.tiles, tiles.timestamp));
  TY_FUZZ_CHECK(again.has_value());
  const auto* same = std::get_if<capture::TilesPacket>(&*again);
  TY_FUZZ_CHECK(same != nullptr && same_tiles(*same, tiles));
  if (tiles.width <= kPaintedSide && tiles.height <= kPaintedSide) {
    (void)canvas.apply_tiles(tiles.width, tiles.height, tiles.tile_size, tiles.tiles);
    if (canvas.pixels) {
      TY_FUZZ_CHECK(canvas.width == tiles.width && canvas.height == tiles.height);
      TY_FUZZ_CHECK(canvas.pixels->size() == std::size_t{canvas.width} * canvas.height * 4);
    }
  }
  return 0;
}
