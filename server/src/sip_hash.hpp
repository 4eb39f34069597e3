#pragma once
// SipHash-2-4: a 64-bit hash under a secret 128-bit key, made for hash tables whose keys
// others choose (without the key nobody can pick inputs that share a bucket).
#include <array>
#include <cstdint>
#include <span>

namespace ty::server {

using SipKey = std::array<std::uint8_t, 16>;

std::uint64_t sip_hash(const SipKey& key, std::span<const std::uint8_t> data);

}  // namespace ty::server
