#pragma once
// Hexadecimal text: written lower case, two digits per byte, high half first;
// read in either case.
//
//   std::string text = ty::core::encode_hex(key_bytes);          // "00ff10..."
//   auto bytes = ty::core::decode_hex_trimmed(file_text);        // trims white space first
//   auto key = ty::core::decode_hex_array<32>(text);             // exactly 32 bytes
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ty::core {

std::string encode_hex(std::span<const std::uint8_t> bytes);
// Bytes held in a std::string.
std::string encode_hex(std::string_view bytes);

enum class HexErrorKind : std::uint8_t {
  OddLength,         // "Odd number of digits"
  InvalidCharacter,  // "Invalid character 'g' at position 4"
  WrongLength,       // "Invalid string length"
};

struct HexError {
  HexErrorKind kind = HexErrorKind::OddLength;
  // For InvalidCharacter: the byte offset of the first character that is no
  // hex digit, and that character whole (U+FFFD for a byte that starts none).
  std::size_t position = 0;
  std::string character;
  bool operator==(const HexError&) const = default;
};

// The error's text, as in the comments of HexErrorKind.
[[nodiscard]] std::string describe(const HexError& error);

// Decodes `text` exactly as given. Errors, checked in this order:
//   OddLength           the text has an odd number of bytes
//   InvalidCharacter    the first byte that is no hex digit, position counted
//                       in bytes from 0
[[nodiscard]] std::expected<std::vector<std::uint8_t>, HexError> decode_hex(std::string_view text);

// Trims Unicode white space from both ends (trim_white_space), then decode_hex;
// positions in errors count in the trimmed text.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, HexError> decode_hex_trimmed(
    std::string_view text);

// Exactly N bytes: decode_hex's errors, or WrongLength when the text holds a
// different number of bytes. The text is not trimmed.
template <std::size_t N>
[[nodiscard]] std::expected<std::array<std::uint8_t, N>, HexError> decode_hex_array(
    std::string_view text) {
  auto bytes = decode_hex(text);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() != N) return std::unexpected(HexError{HexErrorKind::WrongLength, 0, {}});
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = (*bytes)[i];
  // The text is often a key: leave no copy behind in the freed buffer.
  volatile std::uint8_t* scratch = bytes->data();
  for (std::size_t i = 0; i < N; ++i) scratch[i] = 0;
  return out;
}

}  // namespace ty::core
