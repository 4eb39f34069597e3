/*
 * Computes SipHash-2-4 by mixing the input into a four-word State eight bytes at a time, then a
 * closing word, then four more rounds before the state is folded into 64 bits.
 */
#include "sip_hash.hpp"

#include <bit>

namespace ty::server {
namespace {

std::uint64_t little_endian(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  // Starting from the highest byte gives the same value on every host; eight readable bytes are
  // required.
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void absorb(std::uint64_t word) {
    v3 ^= word;
    round();
    round();
    v0 ^= word;
  }
};

}  // namespace

std::uint64_t sip_hash(const SipKey& key, std::span<const std::uint8_t> data) {
  const std::uint64_t k0 = little_endian(key.data());
  const std::uint64_t k1 = little_endian(key.data() + 8);
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  // For 20 bytes, whole is 16: the four left over fill the low half of the last word and 20 its
  // top byte. Lengths divisible by eight still absorb a last word.
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(little_endian(data.data() + i));
  // The last word: the bytes left over and the length's low byte on top.
  std::uint64_t last = static_cast<std::uint64_t>(data.size()) << 56;
  for (std::size_t i = whole; i < data.size(); ++i) {
    last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - whole));
  }
  s.absorb(last);
  // Sets the final rounds apart from those that absorb input.
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace ty::server
