// Unmasking a client's payload: every byte XORed with the mask byte of its position, the
// bulk 32 bytes a step with the mask repeated across a vector register (AVX2 where the CPU
// has it, else two SSE2 halves on x86-64, or whatever the target offers elsewhere).
#include <cstring>

#include "ws_frames.hpp"

namespace ty::server::ws {

namespace {

#if defined(__GNUC__)
using Block = std::uint64_t __attribute__((vector_size(32)));
#define TY_ALWAYS_INLINE inline __attribute__((always_inline))
#else
struct Block {
  std::uint64_t words[4];
  Block& operator^=(const Block& other) {
    for (int i = 0; i < 4; ++i) words[i] ^= other.words[i];
    return *this;
  }
};
#define TY_ALWAYS_INLINE inline
#endif

constexpr std::size_t kBlock = sizeof(Block);

// XORs whole blocks; `key` holds the mask rotated to the first byte's position, repeated.
TY_ALWAYS_INLINE void xor_blocks(std::uint8_t* at, std::size_t blocks, std::uint64_t key) {
  const Block keys = {key, key, key, key};
  for (; blocks >= 4; blocks -= 4, at += 4 * kBlock) {
    Block a, b, c, d;
    std::memcpy(&a, at, kBlock);
    std::memcpy(&b, at + kBlock, kBlock);
    std::memcpy(&c, at + 2 * kBlock, kBlock);
    std::memcpy(&d, at + 3 * kBlock, kBlock);
    a ^= keys;
    b ^= keys;
    c ^= keys;
    d ^= keys;
    std::memcpy(at, &a, kBlock);
    std::memcpy(at + kBlock, &b, kBlock);
    std::memcpy(at + 2 * kBlock, &c, kBlock);
    std::memcpy(at + 3 * kBlock, &d, kBlock);
  }
  for (; blocks > 0; --blocks, at += kBlock) {
    Block a;
    std::memcpy(&a, at, kBlock);
    a ^= keys;
    std::memcpy(at, &a, kBlock);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void xor_blocks_avx2(std::uint8_t* at, std::size_t blocks,
                                                     std::uint64_t key) {
  xor_blocks(at, blocks, key);
}

void xor_blocks_baseline(std::uint8_t* at, std::size_t blocks, std::uint64_t key) {
  xor_blocks(at, blocks, key);
}

using XorBlocks = void (*)(std::uint8_t*, std::size_t, std::uint64_t);

XorBlocks pick_xor_blocks() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? xor_blocks_avx2 : xor_blocks_baseline;
}
#endif

}  // namespace

void unmask(std::span<std::uint8_t> payload, const std::array<std::uint8_t, 4>& mask,
            std::uint64_t offset) {
  std::uint8_t* at = payload.data();
  std::size_t size = payload.size();
  auto xor_bytes = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) at[i] ^= mask[(offset + i) % 4];
    at += count;
    size -= count;
    offset += count;
  };
  if (size >= 2 * kBlock) {
    // Up to the first block boundary byte by byte, so that no load or store of the bulk
    // straddles two cache lines.
    const auto address = reinterpret_cast<std::uintptr_t>(at);
    xor_bytes((kBlock - address % kBlock) % kBlock);
    // The mask as it falls on the bulk's first bytes, twice over.
    std::array<std::uint8_t, 8> turned;
    for (std::size_t i = 0; i < turned.size(); ++i) turned[i] = mask[(offset + i) % 4];
    std::uint64_t key;
    std::memcpy(&key, turned.data(), sizeof(key));
    const std::size_t blocks = size / kBlock;
#if defined(__x86_64__) && defined(__GNUC__)
    static const XorBlocks xor_blocks_here = pick_xor_blocks();
    xor_blocks_here(at, blocks, key);
#else
    xor_blocks(at, blocks, key);
#endif
    at += blocks * kBlock;
    size -= blocks * kBlock;
    offset += blocks * kBlock;
  }
  xor_bytes(size);
}

}  // namespace ty::server::ws
