#include <algorithm>
#include <cmath>
#include <limits>

#include "ty/screen_capture/rate_control.hpp"

namespace ty::screen_capture {
namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMaxDelayMs = 10'000;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMax64 - b ? kMax64 : a + b;
}

}  // namespace

std::string_view connection_quality_word(ConnectionQuality quality) {
  switch (quality) {
    case ConnectionQuality::excellent:
      return "excellent";
    case ConnectionQuality::good:
      return "good";
    case ConnectionQuality::fair:
      return "fair";
    case ConnectionQuality::poor:
      return "poor";
  }
  return "poor";
}

void LinkStats::record_message(std::uint64_t seq, std::uint64_t length, Clock::time_point now) {
  if (next_seq_ && seq > *next_seq_) lost_ = saturating_add(lost_, seq - *next_seq_);
  next_seq_ = saturating_add(seq, 1);
  received_ = saturating_add(received_, 1);
  // Halving keeps the loss share following recent traffic.
  if (saturating_add(received_, lost_) > 2000) {
    received_ /= 2;
    lost_ /= 2;
  }
  add_bytes(length, now);
}

void LinkStats::add_bytes(std::uint64_t bytes, Clock::time_point now) {
  window_bytes_ = saturating_add(window_bytes_, bytes);
  const double elapsed = std::chrono::duration<double>(now - window_start_).count();
  if (elapsed >= 1.0) {
    const double kbps = std::round(static_cast<double>(window_bytes_) * 8.0 / elapsed / 1000.0);
    bitrate_kbps_ = static_cast<std::uint32_t>(
        std::clamp(kbps, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
    window_bytes_ = 0;
    window_start_ = now;
  }
}

void LinkStats::record_pong(std::uint64_t first, PingKind kind, std::uint64_t second,
                            std::uint64_t now_ms) {
  if (now_ms < first) return;  // the viewer's clock went back
  const std::uint64_t rtt = now_ms - first;
  ping_ms_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(rtt, kMaxDelayMs));
  if (kind == PingKind::Ping) return;
  if (sample_count_ == samples_.size()) {
    std::shift_left(samples_.begin(), samples_.end(), 1);
    --sample_count_;
  }
  const std::uint64_t offset = second - (first + rtt / 2);  // wraps, read as signed
  samples_[sample_count_++] = {rtt, static_cast<std::int64_t>(offset)};
}

std::optional<std::uint32_t> LinkStats::estimate_latency(std::uint64_t frame_timestamp,
                                                         std::uint64_t now_ms) const {
  if (sample_count_ == 0) return std::nullopt;
  const PongSample* best = &samples_[0];
  for (std::size_t i = 1; i < sample_count_; ++i) {
    if (samples_[i].ping_ms < best->ping_ms) best = &samples_[i];
  }
  // The viewer's time moved onto the client's clock, minus the capture time.
  const auto elapsed = static_cast<std::int64_t>(now_ms - frame_timestamp);
  std::int64_t delay = 0;
  if (__builtin_add_overflow(elapsed, best->offset_ms, &delay)) {
    delay = best->offset_ms > 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  }
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(delay, 0, kMaxDelayMs));
}

void LinkStats::set_latency(std::uint32_t ms) {
  latency_ms_ = std::min(ms, kMaxDelayMs);
}

LinkReport LinkStats::report() const {
  LinkReport out;
  const std::uint64_t total = saturating_add(received_, lost_);
  if (total != 0) {
    const std::uint64_t pct = lost_ <= kMax64 / 100
                                  ? lost_ * 100 / total
                                  : static_cast<std::uint64_t>(static_cast<double>(lost_) /
                                                               static_cast<double>(total) * 100.0);
    out.packet_loss_pct = static_cast<std::uint32_t>(std::min<std::uint64_t>(pct, 100));
  }
  int score = fps_shown_ >= 10 ? 100 : fps_shown_ >= 5 ? 90 : 75;
  score -= static_cast<int>(std::min<std::uint32_t>(ping_ms_ / 20, 35));
  score -= static_cast<int>(std::min<std::uint32_t>(latency_ms_ / 25, 35));
  score -= static_cast<int>(std::min<std::uint32_t>(4 * out.packet_loss_pct, 40));
  if (bitrate_kbps_ >= 1 && bitrate_kbps_ <= 199) score -= 10;
  out.grade = score >= 70   ? ConnectionQuality::excellent
              : score >= 40 ? ConnectionQuality::good
                            : ConnectionQuality::poor;
  out.ping_ms = ping_ms_;
  out.fps = fps_shown_;
  out.bitrate_kbps = bitrate_kbps_;
  out.latency_ms = latency_ms_;
  return out;
}

}  // namespace ty::screen_capture
