#pragma once
// Pictures for the tests: deterministic BGRX content with edges and gradients,
// and a PSNR measure for comparing lossy round trips.
#include <cmath>
#include <cstdint>
#include <vector>

#include "ty/screen_capture/captured_frame.hpp"

namespace ty::screen_capture::testing {

inline CapturedFrame make_picture(std::uint32_t width, std::uint32_t height,
                                  std::uint32_t seed = 0) {
  CapturedFrame frame{std::vector<std::uint8_t>(std::size_t{width} * height * 4), width, height};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &frame.pixels[(std::size_t{y} * width + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / (width ? width : 1) + seed);
      p[1] = static_cast<std::uint8_t>(y * 255 / (height ? height : 1));
      p[2] = static_cast<std::uint8_t>(((x / 40 + y / 40) % 2) ? 220 : 40);
      p[3] = 0;
    }
  }
  return frame;
}

// Peak signal-to-noise ratio over the colour bytes (the fourth is ignored).
inline double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
    ++n;
  }
  if (sum == 0.0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 / (sum / n));
}

}  // namespace ty::screen_capture::testing
