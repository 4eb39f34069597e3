#include "ty/screen_capture/capturer.hpp"
#include "ty/screen_capture/scale.hpp"

namespace ty::screen_capture {

std::expected<CaptureRect, CaptureError> monitor_rect(ScreenCapturer& capturer,
                                                      std::string_view selector) {
  auto monitors = capturer.list_monitors();
  if (!monitors) return std::unexpected(monitors.error());
  auto rect = select_monitor(*monitors, selector);
  if (!rect) return std::unexpected(CaptureError::MonitorNotFound);
  return *rect;
}

std::expected<CapturedFrame, CaptureError> capture_monitor(ScreenCapturer& capturer,
                                                           std::string_view selector) {
  auto rect = monitor_rect(capturer, selector);
  if (!rect) return std::unexpected(rect.error());
  return capturer.capture_rect(*rect);
}

std::expected<CapturedFrame, CaptureError> capture_scaled_frame(ScreenCapturer& capturer,
                                                                const CaptureSettings& settings) {
  auto frame = capture_monitor(capturer, settings.monitor);
  if (!frame) return std::unexpected(frame.error());
  return apply_size_policy(std::move(*frame), settings.resolution, settings.scale_percent);
}

}  // namespace ty::screen_capture
