#include "ty/screen_capture/diff.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace ty::screen_capture {
namespace {

std::uint64_t read_le64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

std::uint32_t tile_key(std::uint32_t column, std::uint32_t row) {
  return (column & 0xFFFF) << 16 | (row & 0xFFFF);
}

constexpr std::uint64_t kHashBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kWordFactor = 0x9E3779B97F4A7C15ull;

std::uint64_t mix_word(std::uint64_t h, const std::uint8_t* p) {
  return std::rotl((h ^ read_le64(p)) * kWordFactor, 29);
}

// The hashes of tiles [begin, end) of one tile row into hashes[begin, end),
// equal to tile_hash of each. Whole 64-pixel tiles are hashed four at a time:
// the four hash chains do not depend on each other, so the processor overlaps
// them.
void hash_tile_run(const CapturedFrame& frame, std::uint32_t row, std::uint32_t begin,
                   std::uint32_t end, std::vector<std::uint64_t>& hashes) {
  const std::uint32_t whole = frame.width / kTileSize;
  const std::uint32_t th = std::min(kTileSize, frame.height - kTileSize * row);
  const std::size_t stride = std::size_t{frame.width} * 4;
  std::uint32_t tx = begin;
  for (; tx + 4 <= std::min(whole, end); tx += 4) {
    std::uint64_t h[4];
    for (auto& v : h) v = (std::uint64_t{kTileSize} * th) ^ kHashBasis;
    for (std::uint32_t y = 0; y < th; ++y) {
      const std::uint8_t* p = frame.pixels.data() + (std::size_t{kTileSize} * row + y) * stride +
                              std::size_t{kTileSize} * 4 * tx;
      for (std::size_t i = 0; i < kTileSize * 4; i += 8) {
        h[0] = mix_word(h[0], p + i);
        h[1] = mix_word(h[1], p + 256 + i);
        h[2] = mix_word(h[2], p + 512 + i);
        h[3] = mix_word(h[3], p + 768 + i);
      }
    }
    std::copy(std::begin(h), std::end(h), hashes.begin() + tx);
  }
  for (; tx < end; ++tx) hashes[tx] = tile_hash(frame, tx, row);
}

}  // namespace

void DifferState::reset() {
  previous.reset();
  frame_number = 0;
  tile_hashes.clear();
}

std::uint64_t tile_hash(const CapturedFrame& frame, std::uint32_t column, std::uint32_t row) {
  const std::uint32_t tw = std::min(kTileSize, frame.width - kTileSize * column);
  const std::uint32_t th = std::min(kTileSize, frame.height - kTileSize * row);
  const std::size_t row_bytes = std::size_t{tw} * 4;
  const std::size_t word_bytes = row_bytes / 8 * 8;
  std::uint64_t h = (std::uint64_t{tw} * th) ^ kHashBasis;
  for (std::uint32_t y = 0; y < th; ++y) {
    const std::uint8_t* p = frame.pixels.data() +
                            (std::size_t{kTileSize} * row + y) * frame.width * 4 +
                            std::size_t{kTileSize} * 4 * column;
    for (std::size_t i = 0; i < word_bytes; i += 8) {
      h = mix_word(h, p + i);
    }
    for (std::size_t i = word_bytes; i < row_bytes; ++i) {
      h = (h ^ p[i]) * 0x100000001B3ull;
    }
  }
  return h;
}

std::expected<FrameDelta, std::string> encode_frame_diff(DifferState& state,
                                                         const CapturedFrame& frame,
                                                         std::uint8_t quality, bool keyframe,
                                                         const FrameChanges* changes) {
  const std::uint32_t w = frame.width;
  const std::uint32_t h = frame.height;
  if (frame.pixels.size() != std::size_t{w} * h * 4) {
    return std::unexpected(std::string("boyut uyuşmuyor"));
  }
  if (w > 0xFFFF || h > 0xFFFF) return std::unexpected(std::string("boyut taşması"));

  const bool full = !state.previous || keyframe || *state.previous != FrameSize{w, h};
  const bool compare = !full && !state.tile_hashes.empty();
  const std::uint32_t across = (w + kTileSize - 1) / kTileSize;
  const std::uint32_t down = (h + kTileSize - 1) / kTileSize;

  // Tiles the capture says may have changed; the others still hold the
  // pixels their stored hash was taken of.
  const bool follows = changes != nullptr && !changes->whole && changes->number != 0 &&
                       state.frame_number != 0 && changes->number == state.frame_number + 1 &&
                       state.previous == FrameSize{w, h};
  std::vector<std::uint8_t> touched;
  if (follows) {
    touched.assign(std::size_t{across} * down, 0);
    for (const CaptureRect& r : changes->rects) {
      if (r.left < 0 || r.top < 0 || r.width == 0 || r.height == 0) continue;
      const std::uint64_t right = std::min<std::uint64_t>(w, std::uint64_t(r.left) + r.width);
      const std::uint64_t bottom = std::min<std::uint64_t>(h, std::uint64_t(r.top) + r.height);
      if (std::uint64_t(r.left) >= right || std::uint64_t(r.top) >= bottom) continue;
      for (std::uint64_t ty = std::uint64_t(r.top) / kTileSize; ty <= (bottom - 1) / kTileSize;
           ++ty) {
        for (std::uint64_t tx = std::uint64_t(r.left) / kTileSize; tx <= (right - 1) / kTileSize;
             ++tx) {
          touched[ty * across + tx] = 1;
        }
      }
    }
  }

  // A tile is hashed unless it is known to be as it was and has its hash.
  std::vector<std::uint8_t> needs(across);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> dirty;
  std::vector<std::uint64_t> row_hashes(across);
  for (std::uint32_t ty = 0; ty < down; ++ty) {
    for (std::uint32_t tx = 0; tx < across; ++tx) {
      needs[tx] = !follows || touched[std::size_t{ty} * across + tx] != 0 ||
                  !state.tile_hashes.contains(tile_key(tx, ty));
    }
    // Each run of neighbouring tiles to hash is hashed in one go.
    for (std::uint32_t tx = 0; tx < across;) {
      if (!needs[tx]) {
        ++tx;
        continue;
      }
      std::uint32_t end = tx;
      while (end < across && needs[end]) ++end;
      hash_tile_run(frame, ty, tx, end, row_hashes);
      tx = end;
    }
    for (std::uint32_t tx = 0; tx < across; ++tx) {
      if (!needs[tx]) {
        if (full) dirty.emplace_back(tx, ty);  // a full frame sends every tile
        continue;
      }
      const std::uint64_t hash = row_hashes[tx];
      auto [it, inserted] = state.tile_hashes.try_emplace(tile_key(tx, ty), hash);
      const bool changed = !compare || inserted || it->second != hash;
      it->second = hash;
      if (changed) dirty.emplace_back(tx, ty);
    }
  }
  state.previous = FrameSize{w, h};
  state.frame_number = changes != nullptr ? changes->number : 0;

  const std::uint64_t total = std::uint64_t{across} * down;
  if (full || 10 * std::uint64_t{dirty.size()} > 6 * total) {
    FullFrameJpeg result;
    auto encoded = state.encoder.encode(frame.pixels, w, h, quality, result.jpeg);
    if (!encoded) return std::unexpected(encoded.error());
    return result;
  }

  std::vector<EncodedTile> tiles;
  tiles.reserve(dirty.size());
  for (auto [tx, ty] : dirty) {
    const std::uint32_t tw = std::min(kTileSize, w - kTileSize * tx);
    const std::uint32_t th = std::min(kTileSize, h - kTileSize * ty);
    // The encoder reads the tile's rows where they lie in the frame.
    const std::size_t stride = std::size_t{w} * 4;
    const std::size_t first =
        std::size_t{kTileSize} * ty * stride + std::size_t{kTileSize} * 4 * tx;
    EncodedTile tile;
    tile.column = static_cast<std::uint16_t>(tx);
    tile.row = static_cast<std::uint16_t>(ty);
    auto encoded = state.encoder.encode_area(std::span(frame.pixels).subspan(first), tw, th, stride,
                                             quality, tile.jpeg);
    if (!encoded) return std::unexpected(encoded.error());
    tiles.push_back(std::move(tile));
  }
  return tiles;
}

}  // namespace ty::screen_capture
