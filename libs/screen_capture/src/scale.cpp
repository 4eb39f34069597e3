#include "ty/screen_capture/scale.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ty::screen_capture {
namespace {

struct Span {
  std::uint32_t start;
  std::uint32_t end;
};

// One span of source positions per target position; each holds at least one
// source pixel, and source pixels repeat when the target is larger.
std::vector<Span> source_spans(std::uint32_t source, std::uint32_t target) {
  std::vector<Span> spans(target);
  const std::uint64_t s = source;
  for (std::uint64_t i = 0; i < target; ++i) {
    std::uint64_t lo = i * s / target;
    std::uint64_t hi = (i + 1) * s / target;
    spans[i].start = static_cast<std::uint32_t>(std::min(s - 1, lo));
    spans[i].end = static_cast<std::uint32_t>(std::min(s, std::max(hi, lo + 1)));
  }
  return spans;
}

// The common case of a picture shrunk to half its size or more: every span is
// one or two pixels in each direction. Each target pixel sums four source
// pixels, a pixel of a one-wide span taken twice, so that the count is always
// four and (sum + 2) / 4 rounds exactly as (sum + n / 2) / n does for the true
// count n of 1, 2 or 4. The four bytes of a pixel are summed at once, two
// 16-bit lanes for the even bytes and two for the odd ones.
void downscale_to_half_or_more(const std::uint8_t* src, std::size_t src_stride,
                               const std::vector<Span>& cols, const std::vector<Span>& rows,
                               std::uint8_t* dst) {
  std::vector<std::uint32_t> first(cols.size());
  std::vector<std::uint32_t> second(cols.size());
  for (std::size_t i = 0; i < cols.size(); ++i) {
    first[i] = cols[i].start;
    second[i] = cols[i].end - cols[i].start == 2 ? cols[i].start + 1 : cols[i].start;
  }
  constexpr std::uint32_t kEven = 0x00FF00FF;
  for (const Span& r : rows) {
    const auto* row0 = reinterpret_cast<const std::uint8_t*>(src + r.start * src_stride);
    const auto* row1 = r.end - r.start == 2 ? row0 + src_stride : row0;
    for (std::size_t tx = 0; tx < cols.size(); ++tx, dst += 4) {
      std::uint32_t p[4];
      std::memcpy(&p[0], row0 + std::size_t{first[tx]} * 4, 4);
      std::memcpy(&p[1], row0 + std::size_t{second[tx]} * 4, 4);
      std::memcpy(&p[2], row1 + std::size_t{first[tx]} * 4, 4);
      std::memcpy(&p[3], row1 + std::size_t{second[tx]} * 4, 4);
      std::uint32_t even = 0x00020002;
      std::uint32_t odd = 0x00020002;
      for (std::uint32_t v : p) {
        even += v & kEven;
        odd += (v >> 8) & kEven;
      }
      const std::uint32_t pixel = ((even >> 2) & kEven) | (((odd >> 2) & kEven) << 8);
      std::memcpy(dst, &pixel, 4);
    }
  }
}

std::uint32_t fit_side(std::uint32_t side, double factor) {
  return static_cast<std::uint32_t>(std::max(1.0, std::round(side * factor)));
}

}  // namespace

FrameSize scaled_size(FrameSize captured, Resolution resolution, std::uint8_t scale_percent) {
  const FrameSize cap =
      resolution == Resolution::p720 ? FrameSize{1280, 720} : FrameSize{1920, 1080};
  FrameSize size = captured;
  if (size.width > cap.width || size.height > cap.height) {
    double factor = std::min(static_cast<double>(cap.width) / size.width,
                             static_cast<double>(cap.height) / size.height);
    size = {fit_side(size.width, factor), fit_side(size.height, factor)};
  }
  if (scale_percent < 100) {
    const std::uint32_t p = std::max<std::uint32_t>(scale_percent, 50);
    size.width = std::max<std::uint32_t>(size.width * p / 100, 320) & ~1u;
    size.height = std::max<std::uint32_t>(size.height * p / 100, 180) & ~1u;
  }
  if (size.width < 3) size.width = 2;
  if (size.height < 3) size.height = 2;
  return size;
}

std::expected<CapturedFrame, CaptureError> apply_size_policy(CapturedFrame frame,
                                                             Resolution resolution,
                                                             std::uint8_t scale_percent) {
  const FrameSize captured{frame.width, frame.height};
  const FrameSize target = scaled_size(captured, resolution, scale_percent);
  if (target == captured) return frame;
  if (frame.pixels.size() != std::size_t{frame.width} * frame.height * 4) {
    return std::unexpected(CaptureError::BadPixelBuffer);
  }
  return CapturedFrame{
      downscale_box(frame.pixels, frame.width, frame.height, target.width, target.height),
      target.width, target.height};
}

std::vector<std::uint8_t> downscale_box(std::span<const std::uint8_t> pixels,
                                        std::uint32_t src_width, std::uint32_t src_height,
                                        std::uint32_t dst_width, std::uint32_t dst_height) {
  std::vector<std::uint8_t> out;
  downscale_box_into(pixels, src_width, src_height, dst_width, dst_height, out);
  return out;
}

void downscale_box_into(std::span<const std::uint8_t> pixels, std::uint32_t src_width,
                        std::uint32_t src_height, std::uint32_t dst_width, std::uint32_t dst_height,
                        std::vector<std::uint8_t>& out) {
  out.resize(std::size_t{dst_width} * dst_height * 4);
  if (src_width == 0 || src_height == 0 || dst_width == 0 || dst_height == 0 ||
      pixels.size() < std::size_t{src_width} * src_height * 4) {
    std::ranges::fill(out, std::uint8_t{0});
    return;
  }
  const auto cols = source_spans(src_width, dst_width);
  const auto rows = source_spans(src_height, dst_height);
  const std::size_t src_stride = std::size_t{src_width} * 4;
  // Per target row: the source rows of its span are summed column by column
  // (a plain loop the compiler vectorises), then each target pixel sums its
  // column span of those sums.
  //
  // Dividing by the pixel count of a span is the costly step; spans come in
  // few widths, so each row uses reciprocals: (x · ⌈2⁴⁰/n⌉) >> 40 equals x / n
  // for every x ≤ 256 · n when n < 2¹⁶.
  std::uint32_t widest = 0;
  for (const Span& c : cols) widest = std::max(widest, c.end - c.start);
  std::uint32_t tallest = 0;
  for (const Span& r : rows) tallest = std::max(tallest, r.end - r.start);
  if (widest <= 2 && tallest <= 2) {
    downscale_to_half_or_more(pixels.data(), src_stride, cols, rows, out.data());
    return;
  }
  std::vector<std::uint64_t> reciprocal(widest + 1);
  // Column sums of the current row span, padded with zeros so that every
  // column span can be read as `widest` pixels with the surplus masked out:
  // spans of mixed widths then cost no mispredicted branches.
  std::vector<std::uint32_t> column_sums(src_stride + std::size_t{widest} * 4);

  for (std::uint32_t ty = 0; ty < dst_height; ++ty) {
    const Span row_span = rows[ty];
    std::ranges::fill(column_sums, 0u);
    for (std::uint32_t sy = row_span.start; sy < row_span.end; ++sy) {
      const std::uint8_t* __restrict src_row = pixels.data() + sy * src_stride;
      std::uint32_t* __restrict acc = column_sums.data();
      std::size_t i = 0;
      for (; i + 16 <= src_stride; i += 16) {  // fixed-width blocks vectorise at -O2
        for (std::size_t k = 0; k < 16; ++k) acc[i + k] += src_row[i + k];
      }
      for (; i < src_stride; ++i) acc[i] += src_row[i];
    }

    const std::uint32_t row_count = row_span.end - row_span.start;
    const bool use_reciprocal = std::uint64_t{row_count} * widest < (1u << 16);
    if (use_reciprocal) {
      for (std::uint32_t w = 1; w <= widest; ++w) {
        const std::uint64_t n = std::uint64_t{row_count} * w;
        reciprocal[w] = ((std::uint64_t{1} << 40) + n - 1) / n;
      }
    }
    std::uint8_t* dst = out.data() + std::size_t{ty} * dst_width * 4;
    for (std::uint32_t tx = 0; tx < dst_width; ++tx, dst += 4) {
      const Span col = cols[tx];
      const std::uint32_t width = col.end - col.start;
      const std::uint32_t* p = &column_sums[std::size_t{col.start} * 4];
      std::uint32_t sum[4] = {0, 0, 0, 0};
      for (std::uint32_t k = 0; k < widest; ++k, p += 4) {
        const std::uint32_t keep = k < width ? 1u : 0u;
        for (int c = 0; c < 4; ++c) sum[c] += p[c] * keep;
      }
      const std::uint32_t n = row_count * width;
      if (use_reciprocal) {
        const std::uint64_t r = reciprocal[width];
        for (int c = 0; c < 4; ++c)
          dst[c] = static_cast<std::uint8_t>(((sum[c] + n / 2) * r) >> 40);
      } else {
        for (int c = 0; c < 4; ++c) dst[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
      }
    }
  }
}

}  // namespace ty::screen_capture
