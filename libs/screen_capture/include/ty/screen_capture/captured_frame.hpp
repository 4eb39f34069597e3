#pragma once
// One captured picture: 32 bits per pixel, rows top to bottom, bytes blue,
// green, red and a fourth byte without meaning, no row padding.
#include <cstdint>
#include <vector>

namespace ty::screen_capture {

struct CapturedFrame {
  std::vector<std::uint8_t> pixels;  // width × height × 4 bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace ty::screen_capture
