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

// A target area, half-open: columns [x0, x1), rows [y0, y1).
struct TargetArea {
  std::uint32_t x0 = 0;
  std::uint32_t y0 = 0;
  std::uint32_t x1 = 0;
  std::uint32_t y1 = 0;

  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// The box filter from one source size to one target size. Every target pixel
// depends only on the source pixels of its column and row span, so any area of
// the target can be brought up to date on its own, with the same bytes as a
// run over the whole target.
class BoxFilter {
 public:
  BoxFilter(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t dst_width,
            std::uint32_t dst_height)
      : src_stride_(std::size_t{src_width} * 4),
        dst_stride_(std::size_t{dst_width} * 4),
        cols_(source_spans(src_width, dst_width)),
        rows_(source_spans(src_height, dst_height)) {
    for (const Span& c : cols_) widest_ = std::max(widest_, c.end - c.start);
    for (const Span& r : rows_) tallest_ = std::max(tallest_, r.end - r.start);
  }

  TargetArea whole() const {
    return {0, 0, static_cast<std::uint32_t>(cols_.size()),
            static_cast<std::uint32_t>(rows_.size())};
  }

  // The target pixels whose spans take in any of the source pixels
  // [x0, x1) × [y0, y1). Spans start and end in increasing order.
  TargetArea covering(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                      std::uint32_t y1) const {
    const auto first = [](const std::vector<Span>& spans, std::uint32_t from) {
      return static_cast<std::uint32_t>(
          std::ranges::partition_point(spans, [&](const Span& s) { return s.end <= from; }) -
          spans.begin());
    };
    const auto past = [](const std::vector<Span>& spans, std::uint32_t to) {
      return static_cast<std::uint32_t>(
          std::ranges::partition_point(spans, [&](const Span& s) { return s.start < to; }) -
          spans.begin());
    };
    return {first(cols_, x0), first(rows_, y0), past(cols_, x1), past(rows_, y1)};
  }

  void run(const std::uint8_t* src, TargetArea area, std::uint8_t* dst) const {
    if (area.empty()) return;
    if (widest_ <= 2 && tallest_ <= 2) {
      run_half_or_more(src, area, dst);
    } else {
      run_general(src, area, dst);
    }
  }

 private:
  // The common case of a picture shrunk to half its size or more: every span
  // is one or two pixels in each direction. Each target pixel sums four source
  // pixels, a pixel of a one-wide span taken twice, so that the count is
  // always four and (sum + 2) / 4 rounds exactly as (sum + n / 2) / n does for
  // the true count n of 1, 2 or 4. The four bytes of a pixel are summed at
  // once, two 16-bit lanes for the even bytes and two for the odd ones.
  void run_half_or_more(const std::uint8_t* src, TargetArea area, std::uint8_t* out) const {
    constexpr std::uint32_t kEven = 0x00FF00FF;
    for (std::uint32_t ty = area.y0; ty < area.y1; ++ty) {
      const Span& r = rows_[ty];
      const std::uint8_t* row0 = src + r.start * src_stride_;
      const std::uint8_t* row1 = r.end - r.start == 2 ? row0 + src_stride_ : row0;
      std::uint8_t* dst = out + ty * dst_stride_ + std::size_t{area.x0} * 4;
      for (std::uint32_t tx = area.x0; tx < area.x1; ++tx, dst += 4) {
        const std::size_t first = std::size_t{cols_[tx].start} * 4;
        const std::size_t second = cols_[tx].end - cols_[tx].start == 2 ? first + 4 : first;
        std::uint32_t p[4];
        std::memcpy(&p[0], row0 + first, 4);
        std::memcpy(&p[1], row0 + second, 4);
        std::memcpy(&p[2], row1 + first, 4);
        std::memcpy(&p[3], row1 + second, 4);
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

  // Per target row: the source rows of its span are summed column by column
  // (a plain loop the compiler vectorises), then each target pixel sums its
  // column span of those sums.
  //
  // Dividing by the pixel count of a span is the costly step; spans come in
  // few widths, so each row uses reciprocals: (x · ⌈2⁴⁰/n⌉) >> 40 equals x / n
  // for every x ≤ 256 · n when n < 2¹⁶.
  void run_general(const std::uint8_t* src, TargetArea area, std::uint8_t* out) const {
    const std::uint32_t widest = widest_;
    std::vector<std::uint64_t> reciprocal(widest + 1);
    // The source columns the area's spans cover.
    const std::size_t base = std::size_t{cols_[area.x0].start} * 4;
    const std::size_t span_bytes = std::size_t{cols_[area.x1 - 1].end} * 4 - base;
    // Column sums of the current row span, padded with zeros so that every
    // column span can be read as `widest` pixels with the surplus masked out:
    // spans of mixed widths then cost no mispredicted branches.
    std::vector<std::uint32_t> column_sums(span_bytes + std::size_t{widest} * 4);

    for (std::uint32_t ty = area.y0; ty < area.y1; ++ty) {
      const Span row_span = rows_[ty];
      std::fill_n(column_sums.begin(), span_bytes, 0u);
      for (std::uint32_t sy = row_span.start; sy < row_span.end; ++sy) {
        const std::uint8_t* __restrict src_row = src + sy * src_stride_ + base;
        std::uint32_t* __restrict acc = column_sums.data();
        std::size_t i = 0;
        for (; i + 16 <= span_bytes; i += 16) {  // fixed-width blocks vectorise at -O2
          for (std::size_t k = 0; k < 16; ++k) acc[i + k] += src_row[i + k];
        }
        for (; i < span_bytes; ++i) acc[i] += src_row[i];
      }

      const std::uint32_t row_count = row_span.end - row_span.start;
      const bool use_reciprocal = std::uint64_t{row_count} * widest < (1u << 16);
      if (use_reciprocal) {
        for (std::uint32_t w = 1; w <= widest; ++w) {
          const std::uint64_t n = std::uint64_t{row_count} * w;
          reciprocal[w] = ((std::uint64_t{1} << 40) + n - 1) / n;
        }
      }
      std::uint8_t* dst = out + ty * dst_stride_ + std::size_t{area.x0} * 4;
      for (std::uint32_t tx = area.x0; tx < area.x1; ++tx, dst += 4) {
        const Span col = cols_[tx];
        const std::uint32_t width = col.end - col.start;
        const std::uint32_t* p = &column_sums[std::size_t{col.start} * 4 - base];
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

  std::size_t src_stride_;
  std::size_t dst_stride_;
  std::vector<Span> cols_;
  std::vector<Span> rows_;
  std::uint32_t widest_ = 0;
  std::uint32_t tallest_ = 0;
};

bool usable(std::span<const std::uint8_t> pixels, std::uint32_t src_width, std::uint32_t src_height,
            std::uint32_t dst_width, std::uint32_t dst_height) {
  return src_width != 0 && src_height != 0 && dst_width != 0 && dst_height != 0 &&
         pixels.size() >= std::size_t{src_width} * src_height * 4;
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
  if (!usable(pixels, src_width, src_height, dst_width, dst_height)) {
    std::ranges::fill(out, std::uint8_t{0});
    return;
  }
  const BoxFilter filter(src_width, src_height, dst_width, dst_height);
  filter.run(pixels.data(), filter.whole(), out.data());
}

void downscale_box_changes(std::span<const std::uint8_t> pixels, std::uint32_t src_width,
                           std::uint32_t src_height, std::uint32_t dst_width,
                           std::uint32_t dst_height, std::span<const CaptureRect> changed,
                           std::vector<std::uint8_t>& out, std::vector<CaptureRect>& updated) {
  updated.clear();
  if (out.size() != std::size_t{dst_width} * dst_height * 4 ||
      !usable(pixels, src_width, src_height, dst_width, dst_height)) {
    downscale_box_into(pixels, src_width, src_height, dst_width, dst_height, out);
    updated.push_back({0, 0, dst_width, dst_height});
    return;
  }
  const BoxFilter filter(src_width, src_height, dst_width, dst_height);
  for (const CaptureRect& r : changed) {
    const std::int64_t x0 = std::max<std::int64_t>(r.left, 0);
    const std::int64_t y0 = std::max<std::int64_t>(r.top, 0);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{r.left} + r.width, src_width);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{r.top} + r.height, src_height);
    if (x0 >= x1 || y0 >= y1) continue;
    const TargetArea area =
        filter.covering(static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
                        static_cast<std::uint32_t>(x1), static_cast<std::uint32_t>(y1));
    if (area.empty()) continue;
    filter.run(pixels.data(), area, out.data());
    updated.push_back({static_cast<std::int32_t>(area.x0), static_cast<std::int32_t>(area.y0),
                       area.x1 - area.x0, area.y1 - area.y0});
  }
}

}  // namespace ty::screen_capture
