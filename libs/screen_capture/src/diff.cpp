#include "ty/screen_capture/diff.hpp"

#include <algorithm>

#include "tile_chains.hpp"

namespace ty::screen_capture {
namespace {

using tile_chains::Chains;

std::uint32_t tile_key(std::uint32_t column, std::uint32_t row) {
  return (column & 0xFFFF) << 16 | (row & 0xFFFF);
}

// The hashes of tiles [begin, end) of one tile row into hashes[begin, end),
// equal to tile_hash of each. Whole tiles are hashed four at a time, row by
// row, so that the reads run on through all four (1 KiB per row).
void hash_tile_run(const CapturedFrame& frame, std::uint32_t row, std::uint32_t begin,
                   std::uint32_t end, std::vector<std::uint64_t>& hashes) {
  const std::uint32_t whole = frame.width / kTileSize;
  const std::uint32_t th = std::min(kTileSize, frame.height - kTileSize * row);
  const std::size_t stride = std::size_t{frame.width} * 4;
  std::uint32_t tx = begin;
  for (; tx + 4 <= std::min(whole, end); tx += 4) {
    Chains a(std::uint64_t{kTileSize} * th);
    Chains b(std::uint64_t{kTileSize} * th);
    Chains c(std::uint64_t{kTileSize} * th);
    Chains d(std::uint64_t{kTileSize} * th);
    const std::uint8_t* p = frame.pixels.data() + std::size_t{kTileSize} * row * stride +
                            std::size_t{kTileSize} * 4 * tx;
    for (std::uint32_t y = 0; y < th; ++y, p += stride) {
      a.whole_row(p);
      b.whole_row(p + std::size_t{kTileSize} * 4);
      c.whole_row(p + std::size_t{kTileSize} * 8);
      d.whole_row(p + std::size_t{kTileSize} * 12);
    }
    hashes[tx] = a.fold();
    hashes[tx + 1] = b.fold();
    hashes[tx + 2] = c.fold();
    hashes[tx + 3] = d.fold();
  }
  for (; tx < end; ++tx) hashes[tx] = tile_hash(frame, tx, row);
}

}  // namespace

void DifferState::reset() {
  previous.reset();
  frame_number = 0;
  tile_hashes.clear();
  full_frames.forget();
}

std::uint64_t tile_hash(const CapturedFrame& frame, std::uint32_t column, std::uint32_t row) {
  const std::uint32_t tw = std::min(kTileSize, frame.width - kTileSize * column);
  const std::uint32_t th = std::min(kTileSize, frame.height - kTileSize * row);
  const std::size_t row_bytes = std::size_t{tw} * 4;
  // Four chains over the words of each row (word i goes to chain i mod 4):
  // they do not depend on each other, so the processor overlaps them.
  Chains h(std::uint64_t{tw} * th);
  for (std::uint32_t y = 0; y < th; ++y) {
    const std::uint8_t* p = frame.pixels.data() +
                            (std::size_t{kTileSize} * row + y) * frame.width * 4 +
                            std::size_t{kTileSize} * 4 * column;
    if (tw == kTileSize) {
      h.whole_row(p);
    } else {
      h.part_row(p, row_bytes);
    }
  }
  return h.fold();
}

std::expected<FrameDelta, ImageError> encode_frame_diff(DifferState& state,
                                                        const CapturedFrame& frame,
                                                        std::uint8_t quality, bool keyframe,
                                                        const FrameChanges* changes) {
  const std::uint32_t w = frame.width;
  const std::uint32_t h = frame.height;
  if (frame.pixels.size() != std::size_t{w} * h * 4) {
    return std::unexpected(ImageError::SizeMismatch);
  }
  if (w > 0xFFFF || h > 0xFFFF) return std::unexpected(ImageError::SizeOverflow);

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

  // Hashes the capture computed while copying the frame.
  const std::uint64_t* given = nullptr;
  if (changes != nullptr && changes->tile_hashes.size() == std::size_t{across} * down) {
    given = changes->tile_hashes.data();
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
      if (given != nullptr) {
        std::copy(given + std::size_t{ty} * across + tx, given + std::size_t{ty} * across + end,
                  row_hashes.begin() + tx);
      } else {
        hash_tile_run(frame, ty, tx, end, row_hashes);
      }
      tx = end;
    }
    bool row_differs = false;
    for (std::uint32_t tx = 0; tx < across; ++tx) {
      if (!needs[tx]) {
        if (full) dirty.emplace_back(tx, ty);  // a full frame sends every tile
        continue;
      }
      const std::uint64_t hash = row_hashes[tx];
      auto [it, inserted] = state.tile_hashes.try_emplace(tile_key(tx, ty), hash);
      const bool differs = inserted || it->second != hash;
      it->second = hash;
      row_differs = row_differs || differs;
      if (!compare || differs) dirty.emplace_back(tx, ty);
    }
    // The full frame's bands over a tile that changed are encoded again.
    if (row_differs) {
      state.full_frames.mark_changed(kTileSize * ty, std::min(kTileSize, h - kTileSize * ty));
    }
  }
  state.previous = FrameSize{w, h};
  state.frame_number = changes != nullptr ? changes->number : 0;

  const std::uint64_t total = std::uint64_t{across} * down;
  if (full || 10 * std::uint64_t{dirty.size()} > 6 * total) {
    FullFrameJpeg result;
    auto encoded = state.full_frames.encode(frame, quality, result.jpeg,
                                            changes != nullptr ? changes->full_frame : nullptr);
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
