#pragma once
// The ways a screen capture can fail; each renders as a fixed Turkish text.
#include <cstdint>
#include <string_view>

namespace ty::screen_capture {

enum class CaptureError : std::uint8_t {
  Unsupported = 0,      // no capture implementation on this platform
  ScreenSize = 1,       // monitor enumeration failed or found no monitor
  CopyFailed = 2,       // a step of copying the screen failed
  BadPixelBuffer = 3,   // pixel buffer length is not width × height × 4
  MacPermission = 4,    // screen-recording permission missing (macOS only)
  MonitorNotFound = 5,  // the monitor selector matches no monitor
};

std::string_view capture_error_text(CaptureError error);

}  // namespace ty::screen_capture
