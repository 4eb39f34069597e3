#pragma once
// Whole-frame JPEGs of a stream that keep the coded data of every band (one
// row of MCUs) from the frame before: with a restart marker after each band
// the bands are coded independently, so a band whose pixels did not change is
// taken as it was and only changed bands are encoded again. The result is the
// same bytes as encoding the whole frame anew.
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "ty/screen_capture/captured_frame.hpp"
#include "ty/screen_capture/image_error.hpp"

namespace ty::screen_capture {

class BandedJpegEncoder {
 public:
  BandedJpegEncoder();
  ~BandedJpegEncoder();
  BandedJpegEncoder(BandedJpegEncoder&&) noexcept;
  BandedJpegEncoder& operator=(BandedJpegEncoder&&) noexcept;

  // Pixel rows [top, top + height) of the frames may differ from those of
  // the last frame encoded.
  void mark_changed(std::uint32_t top, std::uint32_t height);

  // Nothing kept is used again: the next frame is encoded whole.
  void forget();

  // Encodes the frame into `out` (capacity kept). A band is reused when the
  // last frame encoded at this quality (among the last few qualities used)
  // had this size and nothing was marked changed in it since. Errors as
  // JpegEncoder::encode; after an error nothing kept is used again.
  [[nodiscard]] std::expected<void, ImageError> encode(const CapturedFrame& frame,
                                                       std::uint8_t quality,
                                                       std::vector<std::uint8_t>& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ty::screen_capture
