#include "ty/core/hex.hpp"

#include <array>

#include "ty/core/text.hpp"

namespace ty::core {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// The value of each byte as a hex digit, kNotDigit for every other byte. The
// marker has its high bit set, which no digit value has, so one OR over a whole
// text tells whether any byte of it was no digit.
constexpr std::uint8_t kNotDigit = 0xFF;

constexpr std::array<std::uint8_t, 256> make_digit_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(kNotDigit);
  for (int c = 0; c < 10; ++c) values['0' + c] = static_cast<std::uint8_t>(c);
  for (int c = 0; c < 6; ++c) {
    values['a' + c] = static_cast<std::uint8_t>(10 + c);
    values['A' + c] = static_cast<std::uint8_t>(10 + c);
  }
  return values;
}

constexpr std::array<std::uint8_t, 256> kDigitValues = make_digit_values();

std::uint8_t digit_value(char c) {
  return kDigitValues[static_cast<unsigned char>(c)];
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

HexError invalid_character(std::string_view text, std::size_t position) {
  // Show the whole character, not one byte of it.
  const Utf8Char c = decode_utf8_char(text, position);
  const std::string_view shown = c.valid ? text.substr(position, c.length) : "\xEF\xBF\xBD";
  return {HexErrorKind::InvalidCharacter, position, std::string(shown)};
}

}  // namespace

std::string describe(const HexError& error) {
  switch (error.kind) {
    case HexErrorKind::OddLength:
      return "Odd number of digits";
    case HexErrorKind::InvalidCharacter:
      return "Invalid character '" + error.character + "' at position " +
             std::to_string(error.position);
    case HexErrorKind::WrongLength:
      return "Invalid string length";
  }
  return "Invalid hex";
}

std::string encode_hex(std::span<const std::uint8_t> bytes) {
  return encode(bytes.data(), bytes.size());
}

std::string encode_hex(std::string_view bytes) {
  return encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::expected<std::vector<std::uint8_t>, HexError> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(HexError{HexErrorKind::OddLength, 0, {}});
  std::vector<std::uint8_t> out(text.size() / 2);
  // No branch per digit: collect the values, and whether any byte was no
  // digit, in one pass; only a text that holds such a byte is scanned again
  // to name the first one.
  std::uint8_t seen = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t high = digit_value(text[2 * i]);
    const std::uint8_t low = digit_value(text[2 * i + 1]);
    seen |= high | low;
    out[i] = static_cast<std::uint8_t>((high << 4) | (low & 0x0F));
  }
  if ((seen & 0x80) != 0) {
    for (std::size_t i = 0; i < text.size(); ++i)
      if (digit_value(text[i]) == kNotDigit) return std::unexpected(invalid_character(text, i));
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, HexError> decode_hex_trimmed(std::string_view text) {
  return decode_hex(trim_white_space(text));
}

}  // namespace ty::core
