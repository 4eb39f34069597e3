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
#include "ty/screen_capture/rows_listener.hpp"

namespace ty::screen_capture {

// The bands of one frame coded as its rows arrive, for a frame that is sure
// to be sent whole (a keyframe): BandedJpegEncoder::encode takes them instead
// of coding the frame again. Rows are coded in runs of whole bands, as many
// as have arrived at each call; the bytes are those of a whole encode.
class FullFrameBands final : public RowsListener {
 public:
  FullFrameBands();
  ~FullFrameBands() override;
  FullFrameBands(FullFrameBands&&) noexcept;
  FullFrameBands& operator=(FullFrameBands&&) noexcept;

  // Starts a frame of this size coded at this quality; what was coded before
  // is forgotten.
  void start(std::uint32_t width, std::uint32_t height, std::uint8_t quality);

  // Nothing is coded and nothing will be until the next start.
  void clear();

  // Every band of the frame started is coded.
  bool complete() const;

  void rows_final(const CapturedFrame& frame, std::uint32_t end) override;
  void rows_dropped() override;

 private:
  friend class BandedJpegEncoder;
  struct State;
  std::unique_ptr<State> state_;
};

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
  //
  // With `coded`, complete bands of this very frame at this quality, those
  // are taken (and `coded` is cleared) instead of coding anything.
  [[nodiscard]] std::expected<void, ImageError> encode(const CapturedFrame& frame,
                                                       std::uint8_t quality,
                                                       std::vector<std::uint8_t>& out,
                                                       FullFrameBands* coded = nullptr);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ty::screen_capture
