/*
 * Writes and reads unsigned integers most significant byte first, whatever the byte order of the
 * machine; the caller provides sizeof(T) bytes at the pointer.
 */
#pragma once
// Big-endian integers in the session messages.
#include <cstdint>

namespace ty::screen_capture {

template <typename T>
void put_be(std::uint8_t* out, T value) {
  // Filled from the last byte backwards, as the lowest byte is taken first: 0x1234 puts 0x34 in
  // out[1], then 0x12 in out[0].
  for (int i = sizeof(T) - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value & 0xFF);
    value = static_cast<T>(value >> 8);
  }
}

template <typename T>
T get_be(const std::uint8_t* in) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value << 8 | in[i]);
  return value;
}

}  // namespace ty::screen_capture
