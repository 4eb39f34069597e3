#pragma once
// JPEG encoding with a restart marker after every row of MCUs, through the
// libjpeg API. After a restart marker the coder starts over (no DC value is
// carried across), so the coded data of one MCU row depends on the pixels of
// that row alone: rows coded on their own can be put together into the same
// bytes a whole picture gives.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ty/screen_capture/image_error.hpp"

namespace ty::screen_capture {

// Pixel rows per MCU row at a quality: 16 with 4:2:0 chroma, 8 with 4:4:4
// (the top quality), as the JPEG encoder chooses.
std::uint32_t mcu_height_for(std::uint8_t quality);

class RestartJpegEncoder {
 public:
  RestartJpegEncoder();
  ~RestartJpegEncoder();
  RestartJpegEncoder(RestartJpegEncoder&&) noexcept;
  RestartJpegEncoder& operator=(RestartJpegEncoder&&) noexcept;

  // Encodes width × rows blue-green-red pixels, rows `stride` bytes apart
  // from `pixels`, into `out` (capacity kept); quality clamped and chroma
  // chosen as the JPEG encoder does. EncodeFailed when libjpeg refuses.
  [[nodiscard]] std::expected<void, ImageError> encode(const std::uint8_t* pixels,
                                                       std::uint32_t width, std::uint32_t rows,
                                                       std::size_t stride, std::uint8_t quality,
                                                       std::vector<std::uint8_t>& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A JPEG of one scan cut at its restart markers: the headers through the scan
// header, and the coded data of each restart interval without its marker.
struct RestartIntervals {
  std::size_t header_bytes = 0;
  std::vector<std::span<const std::uint8_t>> intervals;
};

// Writes `height` as the picture height into the frame header found in
// `header` (the headers of a JPEG through its scan header): the headers of
// rows coded on their own then serve the whole picture. False when there is
// no frame header or the height is above 65,535.
bool set_picture_height(std::span<std::uint8_t> header, std::uint32_t height);

// Nothing when the bytes are not such a JPEG (a marker other than a restart
// or the end inside the scan, or the end missing).
std::optional<RestartIntervals> split_restart_intervals(std::span<const std::uint8_t> jpeg);

}  // namespace ty::screen_capture
