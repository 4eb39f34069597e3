/*
 * Converts 16-byte transfer ids to and from UUID text. Parsing accepts four spellings, told apart
 * by length alone, and reduces each to the digit reader; formatting yields only the hyphenated
 * lower-case one.
 */
#include "ty/protocol/files/transfer_id.hpp"

#include <cstddef>

namespace ty::protocol::files {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only text is folded to lower case, so prefix must already be lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// 32 hex digits, with hyphens exactly after digits 8, 12, 16 and 20 when
// `hyphenated`.
std::optional<TransferIdBytes> read_digits(std::string_view text, bool hyphenated) {
  TransferIdBytes out{};
  std::size_t at = 0;
  for (std::size_t byte = 0; byte < 16; ++byte) {
    // Byte 4 follows digit 8, byte 6 digit 12, and so on.
    if (hyphenated && (byte == 4 || byte == 6 || byte == 8 || byte == 10)) {
      if (text[at] != '-') return std::nullopt;
      ++at;
    }
    // There is no bounds check, so callers must pass exactly 32 characters, or 36 when hyphenated.
    const int high = hex_value(text[at]);
    const int low = hex_value(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "aF" gives 10 << 4 | 15 = 0xAF.
    out[byte] = static_cast<std::uint8_t>(high << 4 | low);
    at += 2;
  }
  return out;
}

}  // namespace

std::optional<TransferIdBytes> parse_transfer_id(std::string_view text) {
  switch (text.size()) {
    case 32:
      return read_digits(text, false);
    case 36:
      return read_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      // Removing both braces leaves 38 - 2 = 36 characters.
      return read_digits(text.substr(1, 36), true);
    case 45:
      if (!starts_with_ignoring_case(text, "urn:uuid:")) return std::nullopt;
      // The prefix has nine characters, and 45 - 9 = 36.
      return read_digits(text.substr(9), true);
    default:
      return std::nullopt;
  }
}

bool is_valid_transfer_id(std::string_view text) {
  return parse_transfer_id(text).has_value();
}

std::string format_transfer_id(const TransferIdBytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

std::string transfer_id_from_random(TransferIdBytes random) {
  // Sets the UUID version to 4 and, on the next line, the variant bits to binary 10: 0xFF becomes
  // 0x4F in byte 6 and 0xBF in byte 8. The other 122 bits stay as given.
  random[6] = static_cast<std::uint8_t>((random[6] & 0x0F) | 0x40);
  random[8] = static_cast<std::uint8_t>((random[8] & 0x3F) | 0x80);
  return format_transfer_id(random);
}

}  // namespace ty::protocol::files
