#pragma once
// Tile differencing: decides between a full frame and the 64 × 64 tiles that
// changed since the last frame, and encodes the result as JPEG.
#include <cstdint>
#include <expected>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ty/screen_capture/banded_jpeg.hpp"
#include "ty/screen_capture/captured_frame.hpp"
#include "ty/screen_capture/jpeg.hpp"
#include "ty/screen_capture/monitors.hpp"
#include "ty/screen_capture/scale.hpp"

namespace ty::screen_capture {

inline constexpr std::uint32_t kTileSize = 64;

struct EncodedTile {
  std::vector<std::uint8_t> jpeg;
  std::uint16_t column = 0;
  std::uint16_t row = 0;
};

// What a frame changed over the frame captured before it, as its capture
// knows it. `number` counts the captures of one stream from 1; `rects` (frame
// coordinates) mean something only when not `whole`.
struct FrameChanges {
  std::uint64_t number = 0;
  bool whole = true;
  std::vector<CaptureRect> rects;
  // tile_hash of every tile of the frame, row of tiles by row of tiles, when
  // the capture computed them (a whole copy at full size); empty otherwise.
  std::vector<std::uint64_t> tile_hashes;
  // The full frame's bands, coded by the capture as the rows came, when it
  // was asked to and they are complete; nullptr otherwise. A full frame
  // takes them instead of coding the frame again.
  FullFrameBands* full_frame = nullptr;
};

// What the differ remembers between frames; owned by one stream.
struct DifferState {
  std::optional<FrameSize> previous;  // size of the last frame seen
  // FrameChanges::number of the last frame seen, 0 when it had none.
  std::uint64_t frame_number = 0;
  // Hash of each tile when last seen, keyed by column << 16 | row. Entries are
  // only added or replaced by the differ; the owner empties the map.
  std::unordered_map<std::uint32_t, std::uint64_t> tile_hashes;
  JpegEncoder encoder;
  // Full frames, reusing the coded bands of the last one that did not change.
  BandedJpegEncoder full_frames;

  // Forgets the previous frame and every tile hash: the next frame is full.
  void reset();
};

struct FullFrameJpeg {
  std::vector<std::uint8_t> jpeg;
};

// A full frame, or the changed tiles (possibly none).
using FrameDelta = std::variant<FullFrameJpeg, std::vector<EncodedTile>>;

// The 64-bit hash of tile (column, row) of a frame; it never leaves the client.
std::uint64_t tile_hash(const CapturedFrame& frame, std::uint32_t column, std::uint32_t row);

// Hashes every tile, updates the state and encodes a full frame (first frame,
// keyframe request, size change, or more than 60 % of the tiles changed) or
// the changed tiles in row order. Errors are the encoder's; a frame whose
// buffer does not match its size is refused before anything is read.
//
// With `changes` that follow the frame seen last (its number is one more, the
// size is the same), tiles outside the changed rectangles keep the hashes they
// have and are not hashed again; with the hashes of all the frame's tiles in
// `changes`, none is hashed; with its full frame's bands coded, a full frame
// at their quality takes them: the result is the same, the work is less.
[[nodiscard]] std::expected<FrameDelta, ImageError> encode_frame_diff(
    DifferState& state, const CapturedFrame& frame, std::uint8_t quality, bool keyframe,
    const FrameChanges* changes = nullptr);

}  // namespace ty::screen_capture
