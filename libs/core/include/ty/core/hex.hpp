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

// Decodes `text` exactly as given. Errors, checked in this order:
//   "Odd number of digits"                  the text has an odd number of bytes
//   "Invalid character 'g' at position 4"   the first byte that is no hex digit,
//                                           position counted in bytes from 0
//                                           (a non-ASCII character is shown whole)
std::expected<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view text);

// Trims Unicode white space from both ends (trim_white_space), then decode_hex;
// positions in errors count in the trimmed text.
std::expected<std::vector<std::uint8_t>, std::string> decode_hex_trimmed(std::string_view text);

// Exactly N bytes: decode_hex's errors, or "Invalid string length" when the
// text holds a different number of bytes. The text is not trimmed.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, std::string> decode_hex_array(std::string_view text) {
  auto bytes = decode_hex(text);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() != N) return std::unexpected(std::string("Invalid string length"));
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = (*bytes)[i];
  // The text is often a key: leave no copy behind in the freed buffer.
  volatile std::uint8_t* scratch = bytes->data();
  for (std::size_t i = 0; i < N; ++i) scratch[i] = 0;
  return out;
}

}  // namespace ty::core
