#pragma once
// The ways encoding, decoding or painting a picture can fail; each renders as
// a fixed Turkish text for the log.
#include <cstdint>
#include <string_view>

namespace ty::screen_capture {

enum class ImageError : std::uint8_t {
  SizeMismatch,  // the pixel buffer does not hold width × height pixels
  SizeOverflow,  // a side above 65,535
  EncodeFailed,  // the JPEG encoder refused the picture
  DecodeFailed,  // not a JPEG, damaged, or larger than the decoder takes
  TooLarge,      // a picture side above what the canvas takes
};

// "boyut uyuşmuyor", "boyut taşması", "jpeg kodlanamadı", "jpeg çözülemedi",
// "kare çok büyük".
std::string_view image_error_text(ImageError error);

}  // namespace ty::screen_capture
