#include "ty/core/hex.hpp"

#include "ty/core/text.hpp"

namespace ty::core {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string encode(const std::uint8_t* bytes, std::size_t size) {
  std::string out;
  out.resize(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string invalid_character(std::string_view text, std::size_t position) {
  // Show the whole character, not one byte of it.
  const Utf8Char c = decode_utf8_char(text, position);
  const std::string_view shown = c.valid ? text.substr(position, c.length) : "\xEF\xBF\xBD";
  std::string message = "Invalid character '";
  message += shown;
  message += "' at position ";
  message += std::to_string(position);
  return message;
}

}  // namespace

std::string encode_hex(std::span<const std::uint8_t> bytes) {
  return encode(bytes.data(), bytes.size());
}

std::string encode_hex(std::string_view bytes) {
  return encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::expected<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit_value(text[i]);
    if (high < 0) return std::unexpected(invalid_character(text, i));
    const int low = digit_value(text[i + 1]);
    if (low < 0) return std::unexpected(invalid_character(text, i + 1));
    out[i / 2] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_hex_trimmed(std::string_view text) {
  return decode_hex(trim_white_space(text));
}

}  // namespace ty::core
