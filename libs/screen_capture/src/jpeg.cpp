#include "ty/screen_capture/jpeg.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <limits>

namespace ty::screen_capture {
namespace {

struct HandleCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct TjFree {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

constexpr std::uint32_t kMaxJpegSide = 65535;

}  // namespace

struct JpegEncoder::State {
  Handle handle{tjInitCompress()};
  std::unique_ptr<unsigned char, TjFree> buffer;
  unsigned long capacity = 0;
};

JpegEncoder::JpegEncoder() : state_(std::make_unique<State>()) {}
JpegEncoder::~JpegEncoder() = default;
JpegEncoder::JpegEncoder(JpegEncoder&&) noexcept = default;
JpegEncoder& JpegEncoder::operator=(JpegEncoder&&) noexcept = default;

std::expected<void, ImageError> JpegEncoder::encode(std::span<const std::uint8_t> pixels,
                                                    std::uint32_t width, std::uint32_t height,
                                                    std::uint8_t quality,
                                                    std::vector<std::uint8_t>& out) {
  if (pixels.size() != std::size_t{width} * height * 4) {
    return std::unexpected(ImageError::SizeMismatch);
  }
  return encode_area(pixels, width, height, std::size_t{width} * 4, quality, out);
}

std::expected<void, ImageError> JpegEncoder::encode_area(std::span<const std::uint8_t> pixels,
                                                         std::uint32_t width, std::uint32_t height,
                                                         std::size_t stride, std::uint8_t quality,
                                                         std::vector<std::uint8_t>& out) {
  const std::size_t row_bytes = std::size_t{width} * 4;
  if (stride < row_bytes || stride > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      (height > 0 && pixels.size() < stride * (height - 1) + row_bytes)) {
    return std::unexpected(ImageError::SizeMismatch);
  }
  if (width > kMaxJpegSide || height > kMaxJpegSide) {
    return std::unexpected(ImageError::SizeOverflow);
  }
  out.clear();
  const int q = std::clamp<int>(quality, kMinJpegQuality, kMaxJpegQuality);
  const int subsampling = q < kMaxJpegQuality ? TJSAMP_420 : TJSAMP_444;
  if (!state_->handle || width == 0 || height == 0) {
    return std::unexpected(ImageError::EncodeFailed);
  }

  // The worst case of any subsampling, so that one buffer serves every quality.
  const unsigned long needed =
      tjBufSize(static_cast<int>(width), static_cast<int>(height), TJSAMP_444);
  if (needed == static_cast<unsigned long>(-1)) {
    return std::unexpected(ImageError::EncodeFailed);
  }
  if (state_->capacity < needed) {
    state_->buffer.reset(tjAlloc(static_cast<int>(needed)));
    state_->capacity = state_->buffer ? needed : 0;
    if (!state_->buffer) return std::unexpected(ImageError::EncodeFailed);
  }
  unsigned char* jpeg = state_->buffer.get();
  unsigned long size = state_->capacity;
  const int rc = tjCompress2(state_->handle.get(), pixels.data(), static_cast<int>(width),
                             static_cast<int>(stride), static_cast<int>(height), TJPF_BGRX, &jpeg,
                             &size, subsampling, q, TJFLAG_NOREALLOC);
  if (rc != 0 || jpeg != state_->buffer.get()) {
    return std::unexpected(ImageError::EncodeFailed);
  }
  out.assign(jpeg, jpeg + size);
  return {};
}

std::expected<void, ImageError> encode_jpeg_bgra(std::span<const std::uint8_t> pixels,
                                                 std::uint32_t width, std::uint32_t height,
                                                 std::uint8_t quality,
                                                 std::vector<std::uint8_t>& out) {
  JpegEncoder encoder;
  return encoder.encode(pixels, width, height, quality, out);
}

std::expected<std::vector<std::uint8_t>, ImageError> encode_jpeg(
    std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
    std::uint8_t quality) {
  std::vector<std::uint8_t> out;
  auto result = encode_jpeg_bgra(pixels, width, height, quality, out);
  if (!result) return std::unexpected(result.error());
  return out;
}

std::expected<DecodedImage, ImageError> decode_jpeg_to_bgra(std::span<const std::uint8_t> jpeg) {
  return decode_jpeg_to_bgra(jpeg, std::numeric_limits<std::uint32_t>::max());
}

struct JpegDecoder::State {
  Handle handle{tjInitDecompress()};
};

JpegDecoder::JpegDecoder() : state_(std::make_unique<State>()) {}
JpegDecoder::~JpegDecoder() = default;
JpegDecoder::JpegDecoder(JpegDecoder&&) noexcept = default;
JpegDecoder& JpegDecoder::operator=(JpegDecoder&&) noexcept = default;

std::expected<void, ImageError> JpegDecoder::decode(std::span<const std::uint8_t> jpeg,
                                                    std::uint32_t max_side, DecodedImage& out) {
  const auto failed = [] { return std::unexpected(ImageError::DecodeFailed); };
  tjhandle handle = state_->handle.get();
  if (handle == nullptr || jpeg.empty()) return failed();
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  auto* data = const_cast<unsigned char*>(jpeg.data());  // the API is not const-correct
  if (tjDecompressHeader3(handle, data, jpeg.size(), &width, &height, &subsampling, &colorspace) !=
          0 ||
      width <= 0 || height <= 0) {
    return failed();
  }
  const std::uint64_t bytes = std::uint64_t(width) * std::uint64_t(height) * 4;
  if (bytes > kMaxDecodedBytes || static_cast<std::uint32_t>(width) > max_side ||
      static_cast<std::uint32_t>(height) > max_side) {
    return failed();
  }

  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  out.pixels.resize(bytes);
  if (tjDecompress2(handle, data, jpeg.size(), out.pixels.data(), width, 0, height, TJPF_BGRA, 0) !=
          0 &&
      tjGetErrorCode(handle) != TJERR_WARNING) {
    return failed();
  }
  return {};
}

std::expected<DecodedImage, ImageError> decode_jpeg_to_bgra(std::span<const std::uint8_t> jpeg,
                                                            std::uint32_t max_side) {
  JpegDecoder decoder;
  DecodedImage image;
  auto decoded = decoder.decode(jpeg, max_side, image);
  if (!decoded) return std::unexpected(decoded.error());
  return image;
}

}  // namespace ty::screen_capture
