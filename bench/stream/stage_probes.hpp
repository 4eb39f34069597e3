#pragma once
// Where a frame's time goes between the animator's stamp and the viewer's
// "screen-frame" event, for TY_BENCH_STAGES=1 runs of stream_vs_vnc_bench.
// The stream threads are not touched: their capturer and channels are
// wrapped, and the benchmark's own loops note when each viewer tick starts.
// The wrappers read markers and packet headers on the measured threads, so
// the CPU figures of such a run are not the stream's own.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame_marker.hpp"
#include "ty/desktop/stream/stream_ports.hpp"
#include "ty/screen_capture/capturer.hpp"

namespace ty::bench {

// The frame packet's capture stamp, which both ends see: a key that ties
// the client's send to the viewer's arrival.
inline std::optional<std::uint64_t> frame_stamp(std::span<const std::uint8_t> m) {
  auto be64 = [&](std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = v << 8 | m[at + i];
    return v;
  };
  if (m.size() >= 22 && std::equal(m.begin(), m.begin() + 4, "TYF2")) return be64(10);
  if (m.size() >= 20 && std::equal(m.begin(), m.begin() + 4, "TYT2")) return be64(12);
  return std::nullopt;
}

struct StageLog {
  struct Capture {
    std::uint32_t start = 0;
    std::optional<std::uint16_t> counter;  // the marker the capture saw
  };
  struct Send {
    std::uint32_t capture_start = 0;
    std::uint32_t sent = 0;
    std::optional<std::uint16_t> counter;
  };
  std::mutex mutex;
  Capture last_capture;
  std::map<std::uint64_t, Send> sends;                    // by frame stamp
  std::map<std::uint64_t, std::uint32_t> arrivals;        // by frame stamp
  std::map<std::uint16_t, std::uint64_t> first_stamp_of;  // marker -> first frame carrying it
  std::vector<std::uint32_t> viewer_ticks;
  // TY_BENCH_TRACE=file: every probed event, one a line, for a look at the
  // frames the viewer did not show (see print_trace).
  struct Event {
    char kind;  // 'W' screen watch, 'C' capture, 'S' send, 'A' arrival
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint64_t value = 0;  // watch: drawn; capture: marker, whole; send/arrival: stamp
    std::uint64_t extra = 0;  // send: full frame, bytes
  };
  bool tracing = false;
  std::vector<Event> events;
};

// Notes when each capture starts and which marker it found.
class ProbedCapturer final : public screen_capture::ScreenCapturer {
 public:
  ProbedCapturer(std::unique_ptr<screen_capture::ScreenCapturer> inner, StageLog& log)
      : inner_(std::move(inner)), log_(log) {}

  std::expected<std::vector<screen_capture::MonitorInfo>, screen_capture::CaptureError>
  list_monitors() override {
    return inner_->list_monitors();
  }
  std::expected<screen_capture::CapturedFrame, screen_capture::CaptureError> capture_rect(
      const screen_capture::CaptureRect& rect) override {
    return inner_->capture_rect(rect);
  }
  std::expected<void, screen_capture::CaptureError> capture_rect_into(
      const screen_capture::CaptureRect& rect, screen_capture::CapturedFrame& frame) override {
    return note(frame, [&] { return inner_->capture_rect_into(rect, frame); });
  }
  bool wait_for_change(std::chrono::milliseconds timeout) override {
    const std::uint32_t start = marker_now();
    const bool drawn = inner_->wait_for_change(timeout);
    std::lock_guard lock(log_.mutex);
    if (log_.tracing) log_.events.push_back({'W', start, marker_now(), drawn, 0});
    return drawn;
  }
  bool reports_changes() override { return inner_->reports_changes(); }
  std::expected<void, screen_capture::CaptureError> capture_changes_into(
      const screen_capture::CaptureRect& rect, screen_capture::CapturedFrame& frame,
      screen_capture::ChangedArea& changed) override {
    return note(
        frame, [&] { return inner_->capture_changes_into(rect, frame, changed); }, changed.whole);
  }

 private:
  template <typename Capture>
  std::expected<void, screen_capture::CaptureError> note(screen_capture::CapturedFrame& frame,
                                                         Capture&& capture,
                                                         const bool& whole = true) {
    const std::uint32_t start = marker_now();
    auto result = capture();
    std::optional<std::uint16_t> counter;
    if (result && frame.width >= 96 && frame.height >= 96) {
      auto marker = read_marker([&](int x, int y) {
        const auto* p = &frame.pixels[(std::size_t(y) * frame.width + x) * 4];
        return (p[0] + 2 * p[1] + p[2]) / 4;
      });
      if (marker) counter = marker->counter;
    }
    std::lock_guard lock(log_.mutex);
    log_.last_capture = {start, counter};
    if (log_.tracing) {
      log_.events.push_back(
          {'C', start, marker_now(), counter ? *counter : 0xFFFFFFFFu, whole ? 1u : 0u});
    }
    return result;
  }

  std::unique_ptr<screen_capture::ScreenCapturer> inner_;
  StageLog& log_;
};

// Notes frame sends (client) and frame arrivals (viewer).
class ProbedChannel final : public desktop::stream::StreamChannel {
 public:
  // `end`: 'c' for the client's channel, 'v' for the viewer's.
  ProbedChannel(std::shared_ptr<desktop::stream::StreamChannel> inner, StageLog& log, char end)
      : inner_(std::move(inner)), log_(log), end_(end) {}

  bool send_message(std::span<const std::uint8_t> message) override {
    const bool sent = inner_->send_message(message);
    if (auto stamp = frame_stamp(message)) {
      const std::uint32_t now = marker_now();
      std::lock_guard lock(log_.mutex);
      log_.sends[*stamp] = {log_.last_capture.start, now, log_.last_capture.counter};
      if (log_.last_capture.counter)
        log_.first_stamp_of.try_emplace(*log_.last_capture.counter, *stamp);
      if (log_.tracing) {
        log_.events.push_back({'S', log_.last_capture.start, now, *stamp,
                               (message[2] == 'F' ? 1ull << 32 : 0) | message.size()});
      }
    }
    return sent;
  }
  std::string session_id() const override { return inner_->session_id(); }
  std::vector<session::InboundMessage> drain() override { return arrived(inner_->drain()); }
  std::vector<session::InboundMessage> wait_inbound(std::chrono::microseconds wait) override {
    const std::uint32_t start = marker_now();
    auto messages = inner_->wait_inbound(wait);
    {
      std::lock_guard lock(log_.mutex);
      if (log_.tracing) {
        log_.events.push_back({end_ == 'c' ? 'i' : 'I', start, marker_now(),
                               static_cast<std::uint64_t>(wait.count()), messages.size()});
      }
    }
    return arrived(std::move(messages));
  }
  bool link_up() const override { return inner_->link_up(); }

 private:
  std::vector<session::InboundMessage> arrived(std::vector<session::InboundMessage> messages) {
    const std::uint32_t now = marker_now();
    std::lock_guard lock(log_.mutex);
    for (const auto& m : messages) {
      if (auto stamp = frame_stamp(m.plaintext)) {
        log_.arrivals.try_emplace(*stamp, now);
        if (log_.tracing) log_.events.push_back({'A', now, now, *stamp, 0});
      }
    }
    return messages;
  }

  std::shared_ptr<desktop::stream::StreamChannel> inner_;
  StageLog& log_;
  char end_;
};

// Medians and 95th percentiles of each stage over the markers the viewer
// showed (each at its first showing, `seen` = emit time).
inline void print_stages(StageLog& log,
                         const std::vector<std::pair<std::uint16_t, std::uint32_t>>& shown,
                         const std::vector<std::uint32_t>& stamps_of_shown) {
  std::lock_guard lock(log.mutex);
  const char* names[] = {"stamp->capture", "capture->sent", "sent->arrived",
                         "arrived->tick",  "tick->event",   "total"};
  std::vector<double> stages[6];
  std::size_t missing = 0;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto [counter, seen] = shown[i];
    const std::uint32_t stamped = stamps_of_shown[i];
    auto first = log.first_stamp_of.find(counter);
    if (first == log.first_stamp_of.end()) {
      ++missing;
      continue;
    }
    const auto& send = log.sends[first->second];
    auto arrival = log.arrivals.find(first->second);
    if (arrival == log.arrivals.end()) {
      ++missing;
      continue;
    }
    auto tick = std::upper_bound(log.viewer_ticks.begin(), log.viewer_ticks.end(), seen);
    if (tick == log.viewer_ticks.begin()) {
      ++missing;
      continue;
    }
    const std::uint32_t tick_start = *std::prev(tick);
    const std::uint32_t points[] = {stamped,
                                    send.capture_start,
                                    send.sent,
                                    arrival->second,
                                    std::max(tick_start, arrival->second),
                                    seen};
    for (int s = 0; s < 5; ++s) stages[s].push_back(marker_age_ms(points[s + 1], points[s]));
    stages[5].push_back(marker_age_ms(seen, stamped));
  }
  // Frames the viewer never showed: never captured (the client missed the
  // drawing) or captured and sent but passed over by the viewer.
  std::size_t never_captured = 0;
  std::size_t passed_over = 0;
  for (std::size_t i = 1; i < shown.size(); ++i) {
    for (std::uint16_t c = static_cast<std::uint16_t>(shown[i - 1].first + 1); c != shown[i].first;
         ++c) {
      if (static_cast<std::uint16_t>(c - shown[i - 1].first) > 100) break;
      (log.first_stamp_of.contains(c) ? passed_over : never_captured) += 1;
    }
  }
  std::printf(
      "stages over %zu pictures (%zu not traced); not shown: %zu never captured, %zu "
      "passed over by the viewer\n",
      stages[5].size(), missing, never_captured, passed_over);
  for (int s = 0; s < 6; ++s) {
    auto& v = stages[s];
    if (v.empty()) continue;
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    std::printf("  %-15s mean %6.1f  p50 %6.1f  p95 %6.1f ms\n", names[s], sum / v.size(),
                v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]);
  }
}

// Writes the trace: one line per event ("W start end drawn", "C start end
// marker whole", "S capture_start sent stamp full bytes", "A at stamp"),
// then "T at" per viewer tick and "E at marker stamp" per picture shown.
inline void print_trace(
    StageLog& log, const std::string& path,
    const std::vector<std::pair<std::uint32_t, std::optional<FrameMarker>>>& pictures) {
  std::FILE* out = std::fopen(path.c_str(), "a");
  if (out == nullptr) return;
  std::lock_guard lock(log.mutex);
  std::fprintf(out, "R\n");
  for (const auto& e : log.events) {
    switch (e.kind) {
      case 'W':
      case 'C':
      case 'I':
      case 'i':
        std::fprintf(out, "%c %u %u %llu %llu\n", e.kind, e.start, e.end,
                     static_cast<unsigned long long>(e.value),
                     static_cast<unsigned long long>(e.extra));
        break;
      case 'S':
        std::fprintf(out, "S %u %u %llu %llu %llu\n", e.start, e.end,
                     static_cast<unsigned long long>(e.value),
                     static_cast<unsigned long long>(e.extra >> 32),
                     static_cast<unsigned long long>(e.extra & 0xFFFFFFFFu));
        break;
      default:
        std::fprintf(out, "A %u %llu\n", e.start, static_cast<unsigned long long>(e.value));
    }
  }
  for (std::uint32_t tick : log.viewer_ticks) std::fprintf(out, "T %u\n", tick);
  for (const auto& [seen, marker] : pictures) {
    if (marker)
      std::fprintf(out, "E %u %u %u\n", seen, unsigned{marker->counter}, marker->time_units);
  }
  std::fclose(out);
}

}  // namespace ty::bench
