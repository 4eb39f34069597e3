/*
 * Turns capture errors into Turkish messages for the user; the views refer to string literals, so
 * they stay valid for the whole run.
 */
#include "ty/screen_capture/capture_error.hpp"

namespace ty::screen_capture {

std::string_view capture_error_text(CaptureError error) {
  switch (error) {
    case CaptureError::Unsupported:
      return "ekran yakalama bu platformda hazır değil";
    case CaptureError::ScreenSize:
      return "ekran boyutu alınamadı";
    case CaptureError::CopyFailed:
      return "ekran kopyalanamadı";
    case CaptureError::BadPixelBuffer:
      return "piksel tamponu geçersiz";
    case CaptureError::MacPermission:
      return "macOS ekran kaydı izni gerekli";
    case CaptureError::MonitorNotFound:
      return "monitör bulunamadı";
  }
  // Reached by a value outside the listed cases, which gets the same text as CopyFailed.
  return "ekran kopyalanamadı";
}

}  // namespace ty::screen_capture
