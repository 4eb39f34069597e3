#include "restart_jpeg.hpp"

// libjpeg's header needs FILE and size_t declared first.
#include <cstdio>

#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include "ty/screen_capture/jpeg.hpp"

namespace ty::screen_capture {
namespace {

constexpr std::uint32_t kMaxJpegSide = 65535;
constexpr std::size_t kFirstBufferBytes = 64 * 1024;

// libjpeg reports a fatal error by calling error_exit, which must not return:
// it jumps back into the encode call that is running.
struct ErrorJump {
  jpeg_error_mgr manager{};
  std::jmp_buf jump{};
};

[[noreturn]] void jump_out(j_common_ptr common) {
  std::longjmp(reinterpret_cast<ErrorJump*>(common->err)->jump, 1);
}

void keep_quiet(j_common_ptr) {}

// The compressed bytes go into a kept vector that grows when full.
struct VectorDestination {
  jpeg_destination_mgr manager{};
  std::vector<std::uint8_t>* out = nullptr;
  std::size_t used = 0;
};

VectorDestination& destination_of(j_compress_ptr info) {
  return *reinterpret_cast<VectorDestination*>(info->dest);
}

void start_destination(j_compress_ptr info) {
  VectorDestination& d = destination_of(info);
  if (d.out->size() < kFirstBufferBytes) d.out->resize(kFirstBufferBytes);
  d.manager.next_output_byte = d.out->data();
  d.manager.free_in_buffer = d.out->size();
}

boolean grow_destination(j_compress_ptr info) {
  VectorDestination& d = destination_of(info);
  const std::size_t filled = d.out->size();
  d.out->resize(filled * 2);
  d.manager.next_output_byte = d.out->data() + filled;
  d.manager.free_in_buffer = d.out->size() - filled;
  return TRUE;
}

void end_destination(j_compress_ptr info) {
  VectorDestination& d = destination_of(info);
  d.used = d.out->size() - d.manager.free_in_buffer;
}

}  // namespace

std::uint32_t mcu_height_for(std::uint8_t quality) {
  return std::clamp(quality, kMinJpegQuality, kMaxJpegQuality) < kMaxJpegQuality ? 16 : 8;
}

struct RestartJpegEncoder::State {
  jpeg_compress_struct info{};
  ErrorJump error;
  VectorDestination destination;
  std::vector<JSAMPROW> rows;

  State() {
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jump_out;
    error.manager.output_message = keep_quiet;
    jpeg_create_compress(&info);
    destination.manager.init_destination = start_destination;
    destination.manager.empty_output_buffer = grow_destination;
    destination.manager.term_destination = end_destination;
    info.dest = &destination.manager;
  }
  ~State() { jpeg_destroy_compress(&info); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Only plain values live in this frame, so that a jump out of libjpeg
  // leaves nothing to clean up but the compressor itself.
  bool compress(std::uint32_t width, std::uint32_t height, int quality, bool whole_chroma) {
    if (setjmp(error.jump) != 0) {
      jpeg_abort_compress(&info);
      return false;
    }
    info.image_width = width;
    info.image_height = height;
    info.input_components = 4;
    info.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    if (whole_chroma) {
      info.comp_info[0].h_samp_factor = 1;
      info.comp_info[0].v_samp_factor = 1;
    }
    info.dct_method = JDCT_ISLOW;
    info.restart_in_rows = 1;
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
      jpeg_write_scanlines(&info, rows.data() + info.next_scanline,
                           info.image_height - info.next_scanline);
    }
    jpeg_finish_compress(&info);
    return true;
  }
};

RestartJpegEncoder::RestartJpegEncoder() : state_(std::make_unique<State>()) {}
RestartJpegEncoder::~RestartJpegEncoder() = default;
RestartJpegEncoder::RestartJpegEncoder(RestartJpegEncoder&&) noexcept = default;
RestartJpegEncoder& RestartJpegEncoder::operator=(RestartJpegEncoder&&) noexcept = default;

std::expected<void, ImageError> RestartJpegEncoder::encode(const std::uint8_t* pixels,
                                                           std::uint32_t width, std::uint32_t rows,
                                                           std::size_t stride, std::uint8_t quality,
                                                           std::vector<std::uint8_t>& out) {
  if (width > kMaxJpegSide || rows > kMaxJpegSide) return std::unexpected(ImageError::SizeOverflow);
  if (width == 0 || rows == 0 || stride < std::size_t{width} * 4) {
    return std::unexpected(ImageError::SizeMismatch);
  }
  State& s = *state_;
  s.rows.resize(rows);
  for (std::uint32_t y = 0; y < rows; ++y) {
    // libjpeg only reads the rows; its interface is not const-correct.
    s.rows[y] = const_cast<JSAMPROW>(pixels + std::size_t{y} * stride);
  }
  s.destination.out = &out;
  const int q = std::clamp(quality, kMinJpegQuality, kMaxJpegQuality);
  const bool compressed = s.compress(width, rows, q, q >= kMaxJpegQuality);
  s.destination.out = nullptr;
  if (!compressed) {
    out.clear();
    return std::unexpected(ImageError::EncodeFailed);
  }
  out.resize(s.destination.used);
  return {};
}

bool set_picture_height(std::span<std::uint8_t> header, std::uint32_t height) {
  if (height > kMaxJpegSide || header.size() < 2) return false;
  // Segments after the start of image: a marker and a big-endian length that
  // counts itself; a frame header (SOF0 to SOF2) holds precision, then height.
  std::size_t at = 2;
  while (at + 4 <= header.size() && header[at] == 0xFF) {
    const std::uint8_t marker = header[at + 1];
    const std::size_t length = std::size_t{header[at + 2]} << 8 | header[at + 3];
    if (length < 2 || at + 2 + length > header.size()) return false;
    if (marker >= 0xC0 && marker <= 0xC2) {
      if (length < 7) return false;
      header[at + 5] = static_cast<std::uint8_t>(height >> 8);
      header[at + 6] = static_cast<std::uint8_t>(height & 0xFF);
      return true;
    }
    at += 2 + length;
  }
  return false;
}

std::optional<RestartIntervals> split_restart_intervals(std::span<const std::uint8_t> jpeg) {
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return std::nullopt;
  // The segments before the scan: a marker and a big-endian length that
  // counts itself.
  std::size_t at = 2;
  for (;;) {
    if (at + 4 > jpeg.size() || jpeg[at] != 0xFF) return std::nullopt;
    const std::uint8_t marker = jpeg[at + 1];
    const std::size_t length = std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
    if (length < 2 || at + 2 + length > jpeg.size()) return std::nullopt;
    at += 2 + length;
    if (marker == 0xDA) break;  // start of scan
  }
  RestartIntervals parts;
  parts.header_bytes = at;
  // In the coded data a 0xFF byte is followed by 0x00; anything else is a
  // marker.
  std::size_t start = at;
  for (std::size_t i = at; i + 1 < jpeg.size(); ++i) {
    // 0xFF bytes are rare in coded data: memchr finds the next one fast.
    const void* found = std::memchr(jpeg.data() + i, 0xFF, jpeg.size() - 1 - i);
    if (found == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - jpeg.data());
    if (jpeg[i + 1] == 0x00) continue;
    const std::uint8_t marker = jpeg[i + 1];
    if (marker != 0xD9 && (marker < 0xD0 || marker > 0xD7)) return std::nullopt;
    parts.intervals.push_back(jpeg.subspan(start, i - start));
    if (marker == 0xD9) {
      if (i + 2 != jpeg.size()) return std::nullopt;
      return parts;
    }
    start = i + 2;
    ++i;
  }
  return std::nullopt;
}

}  // namespace ty::screen_capture
