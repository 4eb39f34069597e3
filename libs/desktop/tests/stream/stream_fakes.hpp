#pragma once
// Fakes for the stream threads' tests: a hand-driven clock, a channel whose
// inbound messages the test queues, an application that records its events,
// a capturer with programmable pictures and an injector that records input.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ty/desktop/stream/stream_ports.hpp"
#include "ty/input_control/injector.hpp"
#include "ty/screen_capture/capturer.hpp"

namespace ty::desktop::stream::testing {

using Bytes = std::vector<std::uint8_t>;

inline ty::session::Bytes bytes_of(std::string_view text) {
  return ty::session::Bytes(text.begin(), text.end());
}

inline std::string tag_of(const ty::session::Bytes& message) {
  return message.size() >= 4 ? std::string(message.begin(), message.begin() + 4) : std::string();
}

struct FakeTime {
  std::chrono::steady_clock::time_point now =
      std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
  std::uint64_t unix_ms = 1'800'000'000'000;

  void advance(std::chrono::steady_clock::duration by) {
    now += by;
    // The wall clock follows in whole milliseconds.
    const auto before = std::chrono::floor<std::chrono::milliseconds>(sub_ms_);
    sub_ms_ += by;
    unix_ms += static_cast<std::uint64_t>(
        (std::chrono::floor<std::chrono::milliseconds>(sub_ms_) - before).count());
  }
  StreamClock clock() {
    return {[this] { return now; }, [this] { return unix_ms; }};
  }

 private:
  std::chrono::steady_clock::duration sub_ms_{};
};

class FakeChannel : public StreamChannel {
 public:
  bool send_message(std::span<const std::uint8_t> message) override {
    if (!accept_sends) return false;
    sent.emplace_back(message.begin(), message.end());
    return true;
  }
  std::string session_id() const override { return "session-1"; }
  std::vector<ty::session::InboundMessage> drain() override {
    std::vector<ty::session::InboundMessage> out(inbound.begin(), inbound.end());
    inbound.clear();
    return out;
  }
  bool link_up() const override { return link; }
  // What is queued at once; else waits on `time` (when given) until the next
  // arrival or the end of the wait.
  std::vector<ty::session::InboundMessage> wait_inbound(std::chrono::microseconds wait) override {
    waits.push_back(wait);
    if (!inbound.empty() || time == nullptr) return drain();
    const auto until = time->now + wait;
    if (arrivals.empty() || arrivals.front().first > until) {
      time->advance(until - time->now);
      return {};
    }
    time->advance(arrivals.front().first - time->now);
    while (!arrivals.empty() && arrivals.front().first <= time->now) {
      push(std::move(arrivals.front().second));
      arrivals.pop_front();
    }
    return drain();
  }

  void push(ty::session::Bytes message) { inbound.push_back({++next_seq, std::move(message)}); }
  // A message that arrives `after` from now on `time`, while a stream waits.
  void arrive(std::chrono::milliseconds after, ty::session::Bytes message) {
    arrivals.emplace_back(time->now + after, std::move(message));
  }
  // Sent messages with this tag, removed from `sent`.
  std::vector<ty::session::Bytes> take(std::string_view tag) {
    std::vector<ty::session::Bytes> found;
    std::vector<ty::session::Bytes> rest;
    for (auto& message : sent)
      (tag_of(message) == tag ? found : rest).push_back(std::move(message));
    sent = std::move(rest);
    return found;
  }

  std::deque<ty::session::InboundMessage> inbound;
  std::deque<std::pair<std::chrono::steady_clock::time_point, ty::session::Bytes>> arrivals;
  std::vector<std::chrono::microseconds> waits;
  FakeTime* time = nullptr;
  std::vector<ty::session::Bytes> sent;
  std::uint64_t next_seq = 1;
  bool accept_sends = true;
  bool link = false;
};

class FakeApp : public StreamApp {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    events.emplace_back(std::string(event), std::move(payload_json));
  }
  void open_chat_on_activity() override { ++chat_opened; }
  SystemClipboard* clipboard() override { return nullptr; }
  bool with_session_channel(const std::function<void(const SendSessionMessage&)>& work) override {
    if (channel == nullptr) return false;
    work([this](std::span<const std::uint8_t> message) { return channel->send_message(message); });
    return true;
  }
  void store_live_stats(const app::LiveStats& stats) override { live_stats = stats; }
  std::optional<std::string> update_viewer_grants(
      const ty::protocol::Permissions& granted) override {
    if (!has_viewer_state) return std::nullopt;
    grants = granted;
    return std::string(R"({"chatEnabled":)") + (granted.chat ? "true" : "false") + "}";
  }

  std::vector<std::string> payloads(std::string_view event) const {
    std::vector<std::string> found;
    for (const auto& [name, payload] : events) {
      if (name == event) found.push_back(payload);
    }
    return found;
  }

  std::vector<std::pair<std::string, std::string>> events;
  int chat_opened = 0;
  StreamChannel* channel = nullptr;
  std::optional<app::LiveStats> live_stats;
  std::optional<ty::protocol::Permissions> grants;
  bool has_viewer_state = true;
};

// A screen of programmable monitors and pixels; each capture returns the
// rectangle of `screen` (a picture of the whole virtual screen).
class FakeCapturer : public screen_capture::ScreenCapturer {
 public:
  FakeCapturer(std::shared_ptr<screen_capture::CapturedFrame> screen,
               std::vector<screen_capture::MonitorInfo> monitors)
      : monitors(std::make_shared<std::vector<screen_capture::MonitorInfo>>(std::move(monitors))),
        screen_(std::move(screen)) {}

  std::expected<std::vector<screen_capture::MonitorInfo>, screen_capture::CaptureError>
  list_monitors() override {
    ++*listings;
    return *monitors;
  }
  std::expected<screen_capture::CapturedFrame, screen_capture::CaptureError> capture_rect(
      const screen_capture::CaptureRect& rect) override {
    ++*captures;
    if (on_capture) on_capture();
    // What was drawn so far is in this picture.
    while (time != nullptr && !drawings->empty() && drawings->front() <= time->now) {
      drawings->pop_front();
    }
    screen_capture::CapturedFrame out;
    out.width = rect.width;
    out.height = rect.height;
    out.pixels.resize(std::size_t{rect.width} * rect.height * 4);
    for (std::uint32_t y = 0; y < rect.height; ++y) {
      const auto* row =
          screen_->pixels.data() + ((std::size_t{y} + rect.top) * screen_->width + rect.left) * 4;
      std::copy(row, row + std::size_t{rect.width} * 4,
                out.pixels.data() + std::size_t{y} * rect.width * 4);
    }
    return out;
  }

  // Records the time-outs asked. Without `time`, answers at once whether the
  // screen "changed". With it, a change waiting or a drawing not yet captured
  // is reported at once, and one drawn within the time-out when it is drawn
  // (the clock moved on to it, or to the end of the time-out).
  bool wait_for_change(std::chrono::milliseconds timeout) override {
    waits->push_back(timeout);
    if (time == nullptr || *changes_waiting) return *changes_waiting;
    const auto until = time->now + timeout;
    if (!drawings->empty() && drawings->front() <= until) {
      if (drawings->front() > time->now) time->advance(drawings->front() - time->now);
      return true;
    }
    time->advance(until - time->now);
    return false;
  }

  bool reports_changes() override { return *tells_changes; }

  std::shared_ptr<int> captures = std::make_shared<int>(0);
  std::shared_ptr<bool> tells_changes = std::make_shared<bool>(true);
  std::shared_ptr<int> listings = std::make_shared<int>(0);
  std::shared_ptr<std::vector<std::chrono::milliseconds>> waits =
      std::make_shared<std::vector<std::chrono::milliseconds>>();
  std::shared_ptr<bool> changes_waiting = std::make_shared<bool>(false);
  std::function<void()> on_capture;
  FakeTime* time = nullptr;
  // When the screen is drawn on, in order (with `time`).
  std::shared_ptr<std::deque<std::chrono::steady_clock::time_point>> drawings =
      std::make_shared<std::deque<std::chrono::steady_clock::time_point>>();
  // The layout the next listing reports; tests may change it.
  std::shared_ptr<std::vector<screen_capture::MonitorInfo>> monitors;

 private:
  std::shared_ptr<screen_capture::CapturedFrame> screen_;
};

struct InjectorLog {
  std::vector<input_control::InputOp> ops;
  int releases = 0;
};

class FakeInjector : public input_control::InputInjector {
 public:
  explicit FakeInjector(std::shared_ptr<InjectorLog> log) : log_(std::move(log)) {}
  std::expected<input_control::ScreenMetrics, input_control::InputError> screen_metrics() override {
    return input_control::ScreenMetrics{{0, 0, 1280, 720}, {0, 0, 1280, 720}};
  }
  std::expected<void, input_control::InputError> perform(
      const input_control::InputOp& op) override {
    log_->ops.push_back(op);
    return {};
  }
  void release_all() override { ++log_->releases; }

 private:
  std::shared_ptr<InjectorLog> log_;
};

inline SessionSwitches switches_all(bool on) {
  auto flag = [on] { return std::make_shared<std::atomic<bool>>(on); };
  return {flag(), flag(), flag(), flag(), flag(), flag()};
}

}  // namespace ty::desktop::stream::testing
