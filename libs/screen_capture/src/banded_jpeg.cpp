#include "ty/screen_capture/banded_jpeg.hpp"

#include <algorithm>

#include "restart_jpeg.hpp"
#include "ty/screen_capture/jpeg.hpp"

namespace ty::screen_capture {
namespace {

// The rate controller moves the quality up and down by a few steps: the bands
// of this many qualities are kept, the one used longest ago giving way.
constexpr std::size_t kKeptQualities = 4;

// Codes the bands [first, end) of `frame`, `band_rows` pixel rows each, in
// one go and puts each band's coded data in `bands`; `scratch` then holds the
// run as coded, its headers first. The length of those headers.
std::expected<std::size_t, ImageError> code_band_run(
    RestartJpegEncoder& encoder, std::vector<std::uint8_t>& scratch, const CapturedFrame& frame,
    std::uint32_t band_rows, std::uint8_t quality, std::uint32_t first, std::uint32_t end,
    std::vector<std::vector<std::uint8_t>>& bands) {
  const std::uint32_t top = first * band_rows;
  const std::uint32_t rows = std::min(end * band_rows, frame.height) - top;
  const std::size_t stride = std::size_t{frame.width} * 4;
  if (auto encoded = encoder.encode(frame.pixels.data() + top * stride, frame.width, rows, stride,
                                    quality, scratch);
      !encoded) {
    return std::unexpected(encoded.error());
  }
  auto parts = split_restart_intervals(scratch);
  if (!parts || parts->intervals.size() != end - first) {
    return std::unexpected(ImageError::EncodeFailed);
  }
  for (std::uint32_t i = first; i < end; ++i) {
    const auto& coded = parts->intervals[i - first];
    bands[i].assign(coded.begin(), coded.end());
  }
  return parts->header_bytes;
}

// The coded bands of the last frame encoded at one quality.
struct KeptBands {
  std::uint8_t quality = 0;
  std::uint32_t band_rows = 16;
  std::uint64_t used = 0;            // when last encoded, to find the oldest
  std::vector<std::uint8_t> header;  // through the scan header
  std::vector<std::vector<std::uint8_t>> bands;
  std::vector<std::uint8_t> changed;  // per band
};

}  // namespace

struct BandedJpegEncoder::State {
  RestartJpegEncoder encoder;
  std::vector<std::uint8_t> scratch;
  // The frame size every kept set of bands is for.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<KeptBands> kept;
  std::uint64_t encodes = 0;

  // The set of bands for this quality: kept, or new with every band to encode.
  KeptBands& bands_for(std::uint8_t quality) {
    for (KeptBands& k : kept) {
      if (k.quality == quality) return k;
    }
    if (kept.size() >= kKeptQualities) {
      kept.erase(std::ranges::min_element(kept, {}, &KeptBands::used));
    }
    KeptBands& k = kept.emplace_back();
    k.quality = quality;
    k.band_rows = mcu_height_for(quality);
    const std::uint32_t count = (height + k.band_rows - 1) / k.band_rows;
    k.bands.resize(count);
    k.changed.assign(count, 1);
    return k;
  }

  // Encodes the bands [first, end) of the frame and keeps their coded data
  // (and the headers when the whole frame is encoded).
  std::expected<void, ImageError> encode_bands(KeptBands& k, const CapturedFrame& frame,
                                               std::uint32_t first, std::uint32_t end) {
    const auto header_bytes =
        code_band_run(encoder, scratch, frame, k.band_rows, k.quality, first, end, k.bands);
    if (!header_bytes) return std::unexpected(header_bytes.error());
    if (first == 0 && end == k.bands.size()) {
      k.header.assign(scratch.begin(),
                      scratch.begin() + static_cast<std::ptrdiff_t>(*header_bytes));
    }
    for (std::uint32_t i = first; i < end; ++i) k.changed[i] = 0;
    return {};
  }
};

struct FullFrameBands::State {
  RestartJpegEncoder encoder;
  std::vector<std::uint8_t> scratch;
  bool active = false;
  bool failed = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t quality = 0;  // clamped as the encoder clamps it
  std::uint32_t band_rows = 16;
  std::uint32_t coded = 0;  // bands [0, coded) are in `bands`
  std::vector<std::uint8_t> header;
  std::vector<std::vector<std::uint8_t>> bands;
};

FullFrameBands::FullFrameBands() : state_(std::make_unique<State>()) {}
FullFrameBands::~FullFrameBands() = default;
FullFrameBands::FullFrameBands(FullFrameBands&&) noexcept = default;
FullFrameBands& FullFrameBands::operator=(FullFrameBands&&) noexcept = default;

void FullFrameBands::start(std::uint32_t width, std::uint32_t height, std::uint8_t quality) {
  State& s = *state_;
  s.width = width;
  s.height = height;
  s.quality = std::clamp(quality, kMinJpegQuality, kMaxJpegQuality);
  s.band_rows = mcu_height_for(s.quality);
  s.bands.resize((std::size_t{height} + s.band_rows - 1) / s.band_rows);
  s.coded = 0;
  s.failed = width == 0 || height == 0 || width > 0xFFFF || height > 0xFFFF;
  s.active = true;
}

void FullFrameBands::clear() {
  state_->active = false;
  state_->coded = 0;
}

bool FullFrameBands::complete() const {
  const State& s = *state_;
  return s.active && !s.failed && s.coded == s.bands.size();
}

void FullFrameBands::rows_dropped() {
  state_->coded = 0;
}

void FullFrameBands::rows_final(const CapturedFrame& frame, std::uint32_t end) {
  State& s = *state_;
  if (!s.active || s.failed) return;
  if (frame.width != s.width || frame.height != s.height ||
      frame.pixels.size() != std::size_t{s.width} * s.height * 4) {
    s.failed = true;
    return;
  }
  end = std::min(end, s.height);
  const auto count = static_cast<std::uint32_t>(s.bands.size());
  const std::uint32_t ready = end == s.height ? count : end / s.band_rows;
  if (ready <= s.coded) return;
  const auto header_bytes =
      code_band_run(s.encoder, s.scratch, frame, s.band_rows, s.quality, s.coded, ready, s.bands);
  if (!header_bytes) {
    s.failed = true;
    return;
  }
  if (s.coded == 0) {
    // The headers of the first run, with the whole picture's height.
    s.header.assign(s.scratch.begin(),
                    s.scratch.begin() + static_cast<std::ptrdiff_t>(*header_bytes));
    if (!set_picture_height(s.header, s.height)) {
      s.failed = true;
      return;
    }
  }
  s.coded = ready;
}

BandedJpegEncoder::BandedJpegEncoder() : state_(std::make_unique<State>()) {}
BandedJpegEncoder::~BandedJpegEncoder() = default;
BandedJpegEncoder::BandedJpegEncoder(BandedJpegEncoder&&) noexcept = default;
BandedJpegEncoder& BandedJpegEncoder::operator=(BandedJpegEncoder&&) noexcept = default;

void BandedJpegEncoder::mark_changed(std::uint32_t top, std::uint32_t height) {
  if (height == 0) return;
  for (KeptBands& k : state_->kept) {
    const std::uint64_t first = top / k.band_rows;
    const std::uint64_t end = (std::uint64_t{top} + height + k.band_rows - 1) / k.band_rows;
    for (std::uint64_t i = first; i < std::min<std::uint64_t>(end, k.changed.size()); ++i) {
      k.changed[i] = 1;
    }
  }
}

void BandedJpegEncoder::forget() {
  state_->kept.clear();
}

std::expected<void, ImageError> BandedJpegEncoder::encode(const CapturedFrame& frame,
                                                          std::uint8_t quality,
                                                          std::vector<std::uint8_t>& out,
                                                          FullFrameBands* coded) {
  State& s = *state_;
  if (frame.pixels.size() != std::size_t{frame.width} * frame.height * 4) {
    return std::unexpected(ImageError::SizeMismatch);
  }
  if (frame.width > 0xFFFF || frame.height > 0xFFFF) {
    return std::unexpected(ImageError::SizeOverflow);
  }
  if (frame.width == 0 || frame.height == 0) return std::unexpected(ImageError::EncodeFailed);
  if (s.width != frame.width || s.height != frame.height) {
    s.kept.clear();
    s.width = frame.width;
    s.height = frame.height;
  }
  KeptBands& k = s.bands_for(std::clamp(quality, kMinJpegQuality, kMaxJpegQuality));
  k.used = ++s.encodes;
  const auto count = static_cast<std::uint32_t>(k.bands.size());
  if (coded != nullptr && coded->complete()) {
    FullFrameBands::State& c = *coded->state_;
    if (c.width == frame.width && c.height == frame.height && c.quality == k.quality &&
        c.band_rows == k.band_rows && c.bands.size() == count) {
      // The vectors change places, so both sides keep their capacity.
      k.header.swap(c.header);
      for (std::uint32_t i = 0; i < count; ++i) {
        k.bands[i].swap(c.bands[i]);
        k.changed[i] = 0;
      }
    }
    coded->clear();
  }
  // Each run of changed bands is encoded in one go.
  for (std::uint32_t first = 0; first < count;) {
    if (k.changed[first] == 0) {
      ++first;
      continue;
    }
    std::uint32_t end = first;
    while (end < count && k.changed[end] != 0) ++end;
    if (auto encoded = s.encode_bands(k, frame, first, end); !encoded) {
      s.kept.clear();
      out.clear();
      return encoded;
    }
    first = end;
  }
  // The headers, then the bands with restart markers 0 to 7 in turn between
  // them, then the end of the picture.
  std::size_t bytes = k.header.size() + 2 * count;
  for (const auto& band : k.bands) bytes += band.size();
  out.clear();
  out.reserve(bytes);
  out.insert(out.end(), k.header.begin(), k.header.end());
  for (std::uint32_t i = 0; i < count; ++i) {
    out.insert(out.end(), k.bands[i].begin(), k.bands[i].end());
    const std::uint8_t marker = i + 1 < count ? static_cast<std::uint8_t>(0xD0 + i % 8) : 0xD9;
    out.push_back(0xFF);
    out.push_back(marker);
  }
  return {};
}

}  // namespace ty::screen_capture
