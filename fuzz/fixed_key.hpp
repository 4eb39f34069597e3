#pragma once
// Keys and an instant shared by the fuzz targets and the seed writer: seeds signed or
// sealed with them pass the checks, so the fuzzer reaches and mutates what lies behind.
#include <array>
#include <cstdint>
#include <string_view>

#include "ty/crypto/crypto.hpp"

namespace ty::fuzz {

inline crypto::SigningKey fixed_signing_key() {
  crypto::Key32 seed{};
  seed.fill(0x5A);
  return crypto::SigningKey::from_seed(seed);
}

inline constexpr std::array<std::uint8_t, 32> kFixedSessionKey = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
inline constexpr std::string_view kFixedSessionId = "fuzz-session";
inline constexpr std::string_view kFixedDirection = "viewer";

// The server's clock in the fuzz target (milliseconds since the epoch).
inline constexpr std::int64_t kFixedNowMs = 1'790'000'000'000;

}  // namespace ty::fuzz
