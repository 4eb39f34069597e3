#pragma once
// Keeping the screen stream matched to the link: the client's rate controller
// (quality, scale and automatic frame rate) and the viewer's link statistics
// (loss, bit rate, ping, frame delay and a grade for the operator). Each
// instance belongs to one stream thread.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ty/screen_capture/capture_settings.hpp"
#include "ty/screen_capture/ping.hpp"

namespace ty::screen_capture {

class RateController {
 public:
  double capture_encode_avg_ms = 60.0;
  double send_avg_ms = 0.0;
  double latency_avg_ms = 150.0;
  std::uint32_t fps = 15;      // what the timings allow, 5 to 15
  std::uint32_t fps_cap = 15;  // from the viewer's feedback: 8, 10 or 15
  std::uint32_t backlog = 0;
  std::uint32_t frames_since_keyframe = 0;
  std::uint8_t quality = 70;         // 40 to 82
  std::uint8_t scale_percent = 100;  // 70 to 100
  bool auto_fps = true;
  bool congested = false;

  // Reads latency_ms and backlog of a viewer report.
  void on_feedback(const StreamFeedback& feedback);
  // The frame rate of this pass: the automatic rate, or the fixed one asked for.
  std::uint32_t target_fps(const CaptureSettings& settings) const;
  // After a frame message that was too large.
  void on_oversize();
  // The times of one pass in whole milliseconds.
  void on_timings(std::uint32_t capture_encode_ms, std::uint32_t send_ms,
                  std::uint32_t interval_ms);
};

enum class ConnectionQuality : std::uint8_t { excellent = 0, good = 1, fair = 2, poor = 3 };

std::string_view connection_quality_word(ConnectionQuality quality);

struct LinkReport {
  std::uint32_t ping_ms = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t latency_ms = 0;
  std::uint32_t packet_loss_pct = 0;
  ConnectionQuality grade = ConnectionQuality::excellent;

  friend bool operator==(const LinkReport&, const LinkReport&) = default;
};

class LinkStats {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LinkStats(Clock::time_point start = Clock::now()) : window_start_(start) {}

  // Counts arrivals and sequence gaps, then the bytes.
  void record_message(std::uint64_t seq, std::uint64_t length,
                      Clock::time_point now = Clock::now());
  // Closes the bit-rate window once a second has passed.
  void add_bytes(std::uint64_t bytes, Clock::time_point now = Clock::now());
  // A ping gives the ping time; a pong also a clock-offset sample.
  void record_pong(std::uint64_t first, PingKind kind, std::uint64_t second, std::uint64_t now_ms);
  // Delay of a frame stamped with the client's clock, from the sample with the
  // lowest ping time; nothing before the first pong.
  [[nodiscard]] std::optional<std::uint32_t> estimate_latency(std::uint64_t frame_timestamp,
                                                              std::uint64_t now_ms) const;
  void set_latency(std::uint32_t ms);
  void set_fps_shown(std::uint32_t fps) { fps_shown_ = fps; }
  LinkReport report() const;

  std::uint64_t received() const { return received_; }
  std::uint64_t lost() const { return lost_; }
  std::optional<std::uint64_t> next_seq() const { return next_seq_; }
  std::uint32_t ping_ms() const { return ping_ms_; }
  std::uint32_t bitrate_kbps() const { return bitrate_kbps_; }

 private:
  struct PongSample {
    std::uint64_t ping_ms;
    std::int64_t offset_ms;  // client clock minus viewer clock
  };

  std::optional<std::uint64_t> next_seq_;
  std::array<PongSample, 8> samples_{};  // oldest first
  std::size_t sample_count_ = 0;
  Clock::time_point window_start_;
  std::uint64_t window_bytes_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t lost_ = 0;
  std::uint32_t bitrate_kbps_ = 0;
  std::uint32_t ping_ms_ = 0;
  std::uint32_t latency_ms_ = 0;
  std::uint32_t fps_shown_ = 0;
};

}  // namespace ty::screen_capture
