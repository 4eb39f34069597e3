/*
 * Derives a nine-digit display id from a 32-byte key by hashing, and checks, groups and cleans up
 * such ids as text. Derived ids and normalized input meet the same stored form: nine ASCII digits,
 * the first not zero.
 */
#include "ty/protocol/display_id.hpp"

#include "ty/crypto/crypto.hpp"

#include <algorithm>
#include <vector>

namespace ty::protocol {
namespace {

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::string derive_display_id(std::span<const std::uint8_t, 32> verifying_key) {
  std::vector<std::uint8_t> input(kDisplayIdLabel.begin(), kDisplayIdLabel.end());
  input.insert(input.end(), verifying_key.begin(), verifying_key.end());
  const ty::crypto::Digest32 digest = ty::crypto::sha256(input);
  std::uint64_t n = 0;
  // Packs the first eight digest bytes big-endian, so digest[0] ends up as the top byte of n.
  for (int i = 0; i < 8; ++i) n = n << 8 | digest[static_cast<std::size_t>(i)];
  // The remainder is 0 to 899999999, so the sum runs from 100000000 to 999999999 and has nine
  // digits without padding.
  return std::to_string(n % 900000000ULL + 100000000ULL);
}

bool is_stored_display_id(std::string_view text) {
  return text.size() == 9 && std::all_of(text.begin(), text.end(), is_ascii_digit) &&
         text.front() != '0';
}

std::string format_display_id(std::string_view text) {
  // Text of another shape comes back unchanged; "123456789" becomes "123 456 789".
  if (text.size() != 9 || !std::all_of(text.begin(), text.end(), is_ascii_digit))
    return std::string(text);
  std::string out;
  out.reserve(11);
  out.append(text.substr(0, 3))
      .append(" ")
      .append(text.substr(3, 3))
      .append(" ")
      .append(text.substr(6, 3));
  return out;
}

std::optional<std::string> normalize_display_id(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (is_ascii_digit(c)) digits.push_back(c);
  }
  // Dropping other characters makes "123 456-789" acceptable, but eight digits or a leading zero
  // give nullopt.
  if (!is_stored_display_id(digits)) return std::nullopt;
  return digits;
}

std::string fingerprint_hex(std::span<const std::uint8_t, 32> bytes) {
  const ty::crypto::Digest32 digest = ty::crypto::sha256(std::span<const std::uint8_t>(bytes));
  return core::encode_hex(std::span<const std::uint8_t>(digest).first(8));
}

}  // namespace ty::protocol
