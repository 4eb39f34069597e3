#pragma once
// Checks on Ed25519 encodings that OpenSSL's verifier does not make itself:
// whether 32 bytes decode as a point under the rules of RFC 8032 (5.1.3, so a
// y coordinate of p or more and the "negative zero" x are refused), whether
// that point has small order (its multiple by the cofactor 8 is the neutral
// element), and whether a scalar is canonical (below the group order L).
#include <array>
#include <cstdint>
#include <optional>

namespace ty::update::detail {

using Bytes32 = std::array<std::uint8_t, 32>;

enum class PointClass : std::uint8_t { Invalid, SmallOrder, Usable };

PointClass classify_point(const Bytes32& encoded);

bool is_canonical_scalar(const Bytes32& little_endian);

}  // namespace ty::update::detail
