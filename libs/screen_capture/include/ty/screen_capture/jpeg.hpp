#pragma once
// JPEG coding of 32-bit blue-green-red pixels through the TurboJPEG API.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "ty/screen_capture/image_error.hpp"

namespace ty::screen_capture {

// Qualities outside this range are clamped; at the top quality the chroma is
// kept whole (4:4:4), below it subsampled 2 × 2 (4:2:0).
inline constexpr std::uint8_t kMinJpegQuality = 25;
inline constexpr std::uint8_t kMaxJpegQuality = 90;

// Decoding refuses pictures that would need more memory than this.
inline constexpr std::uint64_t kMaxDecodedBytes = 512ull * 1024 * 1024;

struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // blue, green, red, alpha (255)
};

// Keeps one compressor and its output buffer for a run of encodes.
class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(JpegEncoder&&) noexcept;
  JpegEncoder& operator=(JpegEncoder&&) noexcept;

  // Encodes width × height pixels into out (emptied first, capacity kept).
  // Errors: SizeMismatch (buffer length), SizeOverflow (a side above 65,535),
  // both leaving out untouched; EncodeFailed.
  [[nodiscard]] std::expected<void, ImageError> encode(std::span<const std::uint8_t> pixels,
                                                       std::uint32_t width, std::uint32_t height,
                                                       std::uint8_t quality,
                                                       std::vector<std::uint8_t>& out);

  // The same for a width × height area of a larger picture whose rows are
  // `stride` bytes apart, starting at `pixels` (which must hold the whole
  // area); encoded in place, without a copy of the area.
  [[nodiscard]] std::expected<void, ImageError> encode_area(
      std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
      std::size_t stride, std::uint8_t quality, std::vector<std::uint8_t>& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Keeps one decompressor for a run of decodes, and reuses the picture's buffer.
class JpegDecoder {
 public:
  JpegDecoder();
  ~JpegDecoder();
  JpegDecoder(JpegDecoder&&) noexcept;
  JpegDecoder& operator=(JpegDecoder&&) noexcept;

  // As decode_jpeg_to_bgra(jpeg, max_side), into `out`; on failure `out`
  // holds nothing of use.
  [[nodiscard]] std::expected<void, ImageError> decode(std::span<const std::uint8_t> jpeg,
                                                       std::uint32_t max_side, DecodedImage& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One-off forms of the encoder above.
[[nodiscard]] std::expected<void, ImageError> encode_jpeg_bgra(std::span<const std::uint8_t> pixels,
                                                               std::uint32_t width,
                                                               std::uint32_t height,
                                                               std::uint8_t quality,
                                                               std::vector<std::uint8_t>& out);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ImageError> encode_jpeg(
    std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
    std::uint8_t quality);

// Decodes a JPEG to blue, green, red, alpha; DecodeFailed on any failure,
// including a picture whose pixels would exceed kMaxDecodedBytes (refused from
// the header, before anything is allocated).
[[nodiscard]] std::expected<DecodedImage, ImageError> decode_jpeg_to_bgra(
    std::span<const std::uint8_t> jpeg);

// The same, also refusing from the header a picture with a side above max_side.
[[nodiscard]] std::expected<DecodedImage, ImageError> decode_jpeg_to_bgra(
    std::span<const std::uint8_t> jpeg, std::uint32_t max_side);

}  // namespace ty::screen_capture
