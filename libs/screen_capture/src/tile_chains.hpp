#pragma once
// The tile hash's inner part, shared by the differ and the copy that hashes
// what it copies: four independent chains of multiply-rotate steps over the
// 64-bit little-endian words of a tile's rows (word i of a row goes to chain
// i mod 4), folded into one value at the end.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ty/screen_capture/diff.hpp"

namespace ty::screen_capture::tile_chains {

inline std::uint64_t read_le64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

inline constexpr std::uint64_t kHashBasis = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kWordFactor = 0x9E3779B97F4A7C15ull;

inline std::uint64_t mix_word(std::uint64_t h, const std::uint8_t* p) {
  return std::rotl((h ^ read_le64(p)) * kWordFactor, 29);
}

// Four independent hash chains (word i of a row goes to chain i mod 4).
struct Chains {
  std::uint64_t h0, h1, h2, h3;

  explicit Chains(std::uint64_t start)
      : h0(start ^ kHashBasis),
        h1(start ^ (kHashBasis + 1)),
        h2(start ^ (kHashBasis + 2)),
        h3(start ^ (kHashBasis + 3)) {}

  // Four words, one into each chain.
  void mix_four(const std::uint8_t* p) {
    h0 = mix_word(h0, p);
    h1 = mix_word(h1, p + 8);
    h2 = mix_word(h2, p + 16);
    h3 = mix_word(h3, p + 24);
  }

  // One row of a whole tile: a fixed count the compiler unrolls.
  void whole_row(const std::uint8_t* p) {
    for (std::size_t q = 0; q < std::size_t{kTileSize} * 4; q += 32) mix_four(p + q);
  }

  // One row of a tile cut by the frame's right edge: `bytes` is a multiple
  // of four below a whole row.
  void part_row(const std::uint8_t* p, std::size_t bytes) {
    const std::size_t word_bytes = bytes / 8 * 8;
    const std::size_t quad_bytes = bytes / 32 * 32;
    std::size_t i = 0;
    for (; i < quad_bytes; i += 32) {
      h0 = mix_word(h0, p + i);
      h1 = mix_word(h1, p + i + 8);
      h2 = mix_word(h2, p + i + 16);
      h3 = mix_word(h3, p + i + 24);
    }
    // At most three whole words remain, then at most four bytes.
    if (i < word_bytes) h0 = mix_word(h0, p + i), i += 8;
    if (i < word_bytes) h1 = mix_word(h1, p + i), i += 8;
    if (i < word_bytes) h2 = mix_word(h2, p + i), i += 8;
    for (; i < bytes; ++i) h0 = (h0 ^ p[i]) * 0x100000001B3ull;
  }

  std::uint64_t fold() const {
    std::uint64_t out = std::rotl((h0 ^ h1) * kWordFactor, 29);
    out = std::rotl((out ^ h2) * kWordFactor, 29);
    return std::rotl((out ^ h3) * kWordFactor, 29);
  }
};

}  // namespace ty::screen_capture::tile_chains
