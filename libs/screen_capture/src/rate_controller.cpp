#include <algorithm>
#include <cmath>

#include "ty/screen_capture/rate_control.hpp"

namespace ty::screen_capture {
namespace {

template <typename T>
T lower(T value, unsigned by, T floor) {
  const unsigned lowered = value > by ? value - by : 0;
  return static_cast<T>(std::max<unsigned>(lowered, floor));
}

}  // namespace

void RateController::on_feedback(const StreamFeedback& feedback) {
  latency_avg_ms = 0.4 * feedback.latency_ms + 0.6 * latency_avg_ms;
  backlog = feedback.backlog;
  if (backlog > 3 || latency_avg_ms > 1200.0) {
    quality = lower<std::uint8_t>(quality, 8, 40);
    scale_percent = lower<std::uint8_t>(scale_percent, 10, 70);
    fps_cap = 8;
  } else if (latency_avg_ms > 500.0) {
    quality = lower<std::uint8_t>(quality, 3, 40);
    fps_cap = 10;
  } else if (backlog == 0 && latency_avg_ms < 300.0 && !congested) {
    // A calm link restores the scale first, then the quality.
    if (scale_percent < 100) {
      scale_percent = static_cast<std::uint8_t>(std::min<unsigned>(scale_percent, 90) + 10);
    } else {
      quality = static_cast<std::uint8_t>(std::min<unsigned>(quality + 3u, 82));
    }
    fps_cap = 15;
  }
}

std::uint32_t RateController::target_fps(const CaptureSettings& settings) const {
  if (auto_fps) return std::max<std::uint32_t>(5, std::min(fps, fps_cap));
  constexpr std::uint32_t kRates[] = {15, 30, 60, 15};
  return kRates[static_cast<std::size_t>(settings.fps)];
}

void RateController::on_oversize() {
  quality = lower<std::uint8_t>(quality, 10, 40);
}

void RateController::on_timings(std::uint32_t capture_encode_ms, std::uint32_t send_ms,
                                std::uint32_t interval_ms) {
  capture_encode_avg_ms = 0.3 * capture_encode_ms + 0.7 * capture_encode_avg_ms;
  send_avg_ms = 0.3 * send_ms + 0.7 * send_avg_ms;
  const double budget = std::max(1.1 * (capture_encode_avg_ms + send_avg_ms), 1.0);
  fps = static_cast<std::uint32_t>(std::clamp(std::floor(1000.0 / budget), 5.0, 15.0));

  if (capture_encode_avg_ms > 250.0) scale_percent = lower<std::uint8_t>(scale_percent, 5, 70);

  const double interval = std::max<std::uint32_t>(interval_ms, 1);
  if (send_avg_ms > 0.4 * interval) {
    congested = true;
    if (quality <= 40) {
      scale_percent = lower<std::uint8_t>(scale_percent, 5, 70);
    } else {
      quality = lower<std::uint8_t>(quality, 2, 40);
    }
  } else if (send_avg_ms < 0.15 * interval) {
    congested = false;
  }
}

}  // namespace ty::screen_capture
