/*
 * Makes and checks the server's random identifiers, bearer secrets and password hashes. A password
 * hash is one text of six fields joined by "$": hash_password writes it, hash_parts splits it, and
 * verify_password and password_hash_cost read it. Hashing and verifying share run_scrypt, so the
 * same parameter limits hold for new and stored hashes.
 */
#include "secrets.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include "ty/crypto/crypto.hpp"
#include "ty/core/hex.hpp"

namespace ty::server {
namespace {

// r and p go into each stored hash and are read back from there, so changing them affects new
// hashes only.
constexpr unsigned kScryptR = 8;
constexpr unsigned kScryptP = 1;
// Not part of the stored text: verify_password insists on exactly 64 hex digits, so another size
// would turn away the hashes stored before.
constexpr std::size_t kHashBytes = 32;

std::expected<std::vector<std::uint8_t>, std::string> run_scrypt(std::string_view password,
                                                                 std::span<const std::uint8_t> salt,
                                                                 unsigned log2_n, unsigned r,
                                                                 unsigned p) {
  // The parameters may come from a stored text, so they are bounded before any work; the extremes
  // N = 2^20 and r = 32 already need 4 GiB.
  if (log2_n < 1 || log2_n > 20 || r < 1 || r > 32 || p < 1 || p > 16) {
    return std::unexpected("scrypt parameters out of range");
  }
  // With log2_n 15, r 8 and p 1, n is 32768 and the limit below is 128 * 8 * 32771 + 1048576 =
  // 34606080 bytes.
  const std::uint64_t n = std::uint64_t{1} << log2_n;
  // The work area is 128 * r * N bytes (plus p lanes); allow it with room to spare.
  const std::uint64_t max_mem = 128ULL * r * (n + p + 2) + (1ULL << 20);
  std::vector<std::uint8_t> out(kHashBytes);
  if (EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), n, r, p, max_mem,
                     out.data(), out.size()) != 1) {
    return std::unexpected("scrypt failed");
  }
  return out;
}

bool parse_unsigned(std::string_view text, unsigned& value) {
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first non-digit, so "12x" parses as 12; requiring ptr to reach the end
  // rejects it.
  return ec == std::errc{} && ptr == end && !text.empty();
}

}  // namespace

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  ty::crypto::fill_random(bytes);
  // The high four bits carry the version: 0xAB becomes 0x4B. In byte 8 the top two bits carry the
  // variant: 0xFF becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  const std::string hex = ty::core::encode_hex(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::string new_secret_token() {
  ty::crypto::Key32 bytes = ty::crypto::random_key32();
  std::string text = ty::core::encode_hex(bytes);
  ty::crypto::zeroize32(bytes);
  return text;
}

std::string secret_digest(std::string_view secret) {
  return ty::core::encode_hex(ty::crypto::sha256(secret));
}

std::string session_fingerprint(std::string_view session_id) {
  return secret_digest(session_id).substr(0, 12);
}

bool equal_secrets(std::string_view a, std::string_view b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::expected<std::string, std::string> hash_password(std::string_view password, unsigned log2_n) {
  std::array<std::uint8_t, 16> salt{};
  ty::crypto::fill_random(salt);
  auto hash = run_scrypt(password, salt, log2_n, kScryptR, kScryptP);
  if (!hash) return std::unexpected(hash.error());
  return "scrypt$" + std::to_string(log2_n) + "$" + std::to_string(kScryptR) + "$" +
         std::to_string(kScryptP) + "$" + ty::core::encode_hex(salt) + "$" +
         ty::core::encode_hex(*hash);
}

namespace {

// The parts are views into stored and live no longer than it does. Empty fields are kept: "a$$b"
// gives three parts, and an empty text gives one.
std::vector<std::string_view> hash_parts(std::string_view stored) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t sep = stored.find('$', start);
    parts.push_back(stored.substr(start, sep == std::string_view::npos ? sep : sep - start));
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return parts;
}

}  // namespace

std::optional<unsigned> password_hash_cost(std::string_view stored) {
  const auto parts = hash_parts(stored);
  unsigned log2_n = 0;
  if (parts.size() != 6 || parts[0] != "scrypt" || !parse_unsigned(parts[1], log2_n)) {
    return std::nullopt;
  }
  return log2_n;
}

bool verify_password(std::string_view password, std::string_view stored) {
  const auto parts = hash_parts(stored);
  if (parts.size() != 6 || parts[0] != "scrypt") return false;
  unsigned log2_n = 0, r = 0, p = 0;
  if (!parse_unsigned(parts[1], log2_n) || !parse_unsigned(parts[2], r) ||
      !parse_unsigned(parts[3], p)) {
    return false;
  }
  auto salt = core::decode_hex(parts[4]);
  // Checked before run_scrypt, so a malformed entry costs no hashing.
  if (!salt || salt->empty() || parts[5].size() != kHashBytes * 2) return false;
  auto hash = run_scrypt(password, *salt, log2_n, r, p);
  if (!hash) return false;
  const std::string computed = ty::core::encode_hex(*hash);
  return equal_secrets(computed, parts[5]);
}

}  // namespace ty::server
