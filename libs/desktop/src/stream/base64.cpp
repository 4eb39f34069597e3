/*
 * Encodes bytes as padded base64, turning each three-byte group into four characters and handling
 * the remainder separately.
 */
#include "ty/desktop/stream/base64.hpp"

namespace ty::desktop::stream {

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups, so 4 bytes give 6 / 3 * 4 = 8 characters and empty input gives
  // none. The writes below fill exactly this size.
  out.resize((bytes.size() + 2) / 3 * 4);
  char* put = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v =
        std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    *put++ = kAlphabet[v >> 18];
    *put++ = kAlphabet[(v >> 12) & 63];
    *put++ = kAlphabet[(v >> 6) & 63];
    *put++ = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: the single byte 0x4D becomes "TQ==".
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    *put++ = kAlphabet[v >> 18];
    *put++ = kAlphabet[(v >> 12) & 63];
    *put++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *put++ = '=';
  }
  return out;
}

}  // namespace ty::desktop::stream
