#pragma once
// Reads the time marker that the screen animator stamps at the screen's
// top-left corner: an 8 × 8 grid of 12 px black or white blocks holding a
// 32-bit time (0.1 ms units of CLOCK_MONOTONIC, mod 2^32), a 16-bit frame
// counter and a CRC-16 of both; odd frames are drawn inverted.
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>

namespace ty::bench {

struct FrameMarker {
  std::uint32_t time_units = 0;  // 0.1 ms
  std::uint16_t counter = 0;
};

inline std::uint16_t marker_crc(const std::uint8_t* p, int n) {
  std::uint16_t c = 0xFFFF;
  while (n--) {
    c ^= static_cast<std::uint16_t>(*p++) << 8;
    for (int i = 0; i < 8; i++) {
      c = (c & 0x8000) ? static_cast<std::uint16_t>((c << 1) ^ 0x1021)
                       : static_cast<std::uint16_t>(c << 1);
    }
  }
  return c ^ 0x5A5A;
}

// `luma(x, y)` gives the brightness of a pixel of the full-size screen; `scale`
// maps screen coordinates onto a picture sent at a smaller size.
inline std::optional<FrameMarker> read_marker(const std::function<int(int, int)>& luma,
                                              double scale = 1.0) {
  std::uint64_t word = 0;
  for (int i = 0; i < 64; ++i) {
    const int x = static_cast<int>(((i % 8) * 12 + 6) * scale);
    const int y = static_cast<int>(((i / 8) * 12 + 6) * scale);
    if (luma(x, y) >= 128) word |= std::uint64_t{1} << i;
  }
  for (std::uint64_t candidate : {word, ~word}) {
    const auto ts = static_cast<std::uint32_t>(candidate);
    const auto counter = static_cast<std::uint16_t>(candidate >> 32);
    const auto crc = static_cast<std::uint16_t>(candidate >> 48);
    const std::uint8_t b[6] = {
        static_cast<std::uint8_t>(ts),       static_cast<std::uint8_t>(ts >> 8),
        static_cast<std::uint8_t>(ts >> 16), static_cast<std::uint8_t>(ts >> 24),
        static_cast<std::uint8_t>(counter),  static_cast<std::uint8_t>(counter >> 8)};
    if (marker_crc(b, 6) == crc && ((counter & 1) != 0) == (candidate != word)) {
      return FrameMarker{ts, counter};
    }
  }
  return std::nullopt;
}

// CLOCK_MONOTONIC in the marker's units.
inline std::uint32_t marker_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  const std::uint64_t units = static_cast<std::uint64_t>(t.tv_sec) * 10'000 +
                              static_cast<std::uint64_t>(t.tv_nsec) / 100'000;
  return static_cast<std::uint32_t>(units);
}

// Milliseconds from the marker's time to `seen` (both in marker units).
inline double marker_age_ms(std::uint32_t seen, std::uint32_t stamped) {
  return static_cast<double>(static_cast<std::uint32_t>(seen - stamped)) / 10.0;
}

}  // namespace ty::bench
