#include "ty/screen_capture/image_error.hpp"

namespace ty::screen_capture {

std::string_view image_error_text(ImageError error) {
  switch (error) {
    case ImageError::SizeMismatch:
      return "boyut uyuşmuyor";
    case ImageError::SizeOverflow:
      return "boyut taşması";
    case ImageError::EncodeFailed:
      return "jpeg kodlanamadı";
    case ImageError::DecodeFailed:
      return "jpeg çözülemedi";
    case ImageError::TooLarge:
      return "kare çok büyük";
  }
  return "jpeg kodlanamadı";
}

}  // namespace ty::screen_capture
