#include "ty/desktop/stream/client_stream.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <variant>

#include "session_rows.hpp"
#include "ty/core/logging/log.hpp"
#include "ty/input_control/injection.hpp"
#include "ty/input_control/input_events.hpp"
#include "ty/screen_capture/frame_packet.hpp"
#include "ty/screen_capture/jpeg.hpp"
#include "ty/screen_capture/monitor_list.hpp"
#include "ty/screen_capture/ping.hpp"

namespace ty::desktop::stream {

namespace sc = screen_capture;
namespace ic = input_control;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kNetworkTarget = "network";

bool has_tag(std::span<const std::uint8_t> message, std::string_view tag) {
  return message.size() >= 4 &&
         std::string_view(reinterpret_cast<const char*>(message.data()), 4) == tag;
}

std::string_view body_text(std::span<const std::uint8_t> message) {
  return {reinterpret_cast<const char*>(message.data()) + 4, message.size() - 4};
}

std::uint64_t whole_ms(Clock::duration d) {
  const auto ms = duration_cast<milliseconds>(d).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::uint32_t ms32(Clock::duration d) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(whole_ms(d), UINT32_MAX));
}

// The quality the JPEG encoder really uses for a requested one.
std::uint8_t effective_quality(std::uint8_t requested) {
  return std::clamp(requested, sc::kMinJpegQuality, sc::kMaxJpegQuality);
}

std::string_view resolution_variant(Resolution resolution) {
  switch (resolution) {
    case Resolution::p720:
      return "P720";
    case Resolution::p1080:
      return "P1080";
    case Resolution::automatic:
      break;
  }
  return "Automatic";
}

CaptureSettings read_settings(const SharedCaptureSettings& shared) {
  if (!shared) return CaptureSettings{};
  auto guard = shared->lock();
  if (!guard) return CaptureSettings{};
  return **guard;
}

}  // namespace

ClientStream::ClientStream(ClientStreamInputs inputs) : in_(std::move(inputs)) {
  const auto start = in_.clock.now();
  monitor_poll_at_ = start - std::chrono::seconds(10);
  summary_.start = start;
}

ClientStream::~ClientStream() {
  finish();
}

void ClientStream::finish() {
  if (finished_) return;
  finished_ = true;
  // Nothing the viewer pressed stays down once the session's stream ends.
  if (in_.injector) in_.injector->release_all();
  region_.clear_capture_region();
}

std::optional<microseconds> ClientStream::tick() {
  // 1. Stop.
  if (finished_ || flag_on(in_.stop)) {
    finish();
    return std::nullopt;
  }
  // The pacing counts from here, so that the work before the capture does
  // not stretch the interval.
  const Clock::time_point pass_start = in_.clock.now();
  tick_starts_[ticks_started_ % kEarlyEndTicks] = pass_start;
  ++ticks_started_;
  // 2. Settings copy; the controller follows the automatic rate choice.
  CaptureSettings settings = read_settings(in_.capture);
  rate_.auto_fps = settings.fps == Fps::automatic;

  // 3. The switches, once for the whole tick.
  const Switches on = read_switches();

  // 4. The viewer's messages.
  for (const ty::session::InboundMessage& message : in_.channel->drain())
    dispatch(message.plaintext, on);

  // 5. File transfers.
  files_busy_ =
      tick_file_transfers({*in_.app, *in_.channel, in_.transfers.get(), in_.chat.get()}, on.files);

  // 6. Monitor list; 7. differ reset.
  const bool selector_changed = settings.monitor != previous_selector_;
  poll_monitors(settings, selector_changed);
  if (selector_changed) {
    previous_selector_ = settings.monitor;
    differ_.reset();
  } else if (differ_.tile_hashes.size() > kMaxTileHashes) {
    differ_.reset();
  }

  // 8. Pointer positions map onto the streamed monitor.
  const auto rect = monitor_rect(settings.monitor);
  if (rect) region_.set_capture_region(rect->left, rect->top, rect->width, rect->height);

  // 9. Frame rate of this tick.
  const std::uint32_t target_fps = rate_.target_fps(settings);
  const milliseconds interval{1000 / std::max<std::uint32_t>(target_fps, 1)};
  last_interval_ = interval;
  watching_screen_ = on.screen && in_.capturer != nullptr;

  // 10. Capture with the controller's quality and scale, only while the
  // person grants the screen.
  const Clock::time_point tick_start = in_.clock.now();
  CaptureSettings working = settings;
  working.quality = rate_.quality;
  working.scale_percent = rate_.scale_percent;
  const sc::CapturedFrame* frame = nullptr;
  if (on.screen && in_.capturer) {
    // A frame that will be sent whole has its bands coded while it is copied.
    const bool full_due = rate_.frames_since_keyframe >= kKeyframeEvery || !differ_.previous;
    auto captured =
        rect ? frames_.capture(*in_.capturer, *rect, working.resolution, working.scale_percent,
                               full_due ? std::optional(rate_.quality) : std::nullopt)
             : std::unexpected(rect.error());
    if (captured) {
      frame = &captured->get();
    } else {
      // The monitors may have changed: list them again next tick.
      monitors_.reset();
      core::log_warn(kStreamLogTarget, "screen capture failed",
                     {{"error", sc::capture_error_text(captured.error())}});
    }
  }

  std::uint32_t capture_encode_ms = 0;
  std::uint32_t send_ms = 0;
  if (frame) {
    // 11-12. Encode (full frame or tiles) with the size back-off.
    const std::uint64_t timestamp = in_.clock.unix_ms();
    const Clock::time_point capture_end = in_.clock.now();
    std::optional<std::vector<std::uint8_t>> packet = encode_frame(*frame, timestamp);

    // 13. Send. A frame that did not go out leaves the viewer behind the
    // differ's idea of its picture: start over with a full frame.
    const Clock::time_point send_start = in_.clock.now();
    std::uint64_t bytes = 0;
    if (packet) {
      bytes = packet->size();
      if (!in_.channel->send_message(*packet)) differ_.reset();
    }
    const Clock::time_point send_end = in_.clock.now();

    // 14. Summary window.
    summary_.frames += 1;
    summary_.bytes += bytes;
    summary_.capture_ms += whole_ms(capture_end - tick_start);
    summary_.encode_ms += whole_ms(send_start - capture_end);
    summary_.send_ms += whole_ms(send_end - send_start);
    capture_encode_ms = ms32(send_start - tick_start);
    send_ms = ms32(send_end - send_start);
  }

  // 15. Rate controller; 16. link state; 17. summary.
  rate_.on_timings(capture_encode_ms, send_ms, static_cast<std::uint32_t>(interval.count()));
  const bool relay = in_.channel->link_up();
  const Clock::time_point now = in_.clock.now();
  if (now - summary_.start >= kSummaryEvery) log_summary(settings, target_fps, relay, now);

  // 18. Write back quality and scale.
  if (in_.capture) {
    if (auto guard = in_.capture->lock()) {
      (*guard)->quality = rate_.quality;
      (*guard)->scale_percent = rate_.scale_percent;
    }
  }

  // 19. Pacing, with at least 5 ms of sleep.
  const auto left = duration_cast<microseconds>(interval - (in_.clock.now() - pass_start));
  return left > kMinClientSleep ? left : microseconds{kMinClientSleep};
}

ClientStream::Switches ClientStream::read_switches() {
  const Switches on{flag_on(in_.switches.mouse), flag_on(in_.switches.keyboard),
                    flag_on(in_.switches.files), flag_on(in_.switches.clipboard),
                    flag_on(in_.switches.chat),  flag_on(in_.switches.screen)};
  // A mouse or keyboard switch that went off lets go of whatever the viewer
  // held down.
  if (in_.injector && ((mouse_was_on_ && !on.mouse) || (keyboard_was_on_ && !on.keyboard))) {
    in_.injector->release_all();
  }
  mouse_was_on_ = on.mouse;
  keyboard_was_on_ = on.keyboard;
  return on;
}

void ClientStream::dispatch(std::span<const std::uint8_t> message, const Switches& on) {
  // 1. Ping: answered at once.
  if (auto sent_at = sc::is_ping(message)) {
    const auto pong = sc::encode_pong(*sent_at, in_.clock.unix_ms());
    (void)in_.channel->send_message(pong);
    return;
  }
  // 2. Capture settings: only resolution, fps and monitor act (quality and
  // scale are the controller's and are written back every tick).
  if (has_tag(message, "TYS1")) {
    auto settings = read_capture_settings(body_text(message));
    if (!settings) {
      notes_.note("capture settings", steering_read_error_text(settings.error()));
      return;
    }
    if (in_.capture) {
      if (auto guard = in_.capture->lock()) **guard = *settings;
    }
    rate_.auto_fps = settings->fps == Fps::automatic;
    return;
  }
  // 3. The viewer's report on how the stream arrives.
  if (has_tag(message, "TYFB")) {
    if (auto feedback = read_stream_feedback(body_text(message))) {
      rate_.on_feedback(*feedback);
    } else {
      notes_.note("feedback", steering_read_error_text(feedback.error()));
    }
    return;
  }
  // 4-7. Clipboard, chat, files.
  if (dispatch_session_row({*in_.app, *in_.channel, in_.transfers.get(), in_.chat.get()}, message,
                           on.files, on.clipboard, on.chat)) {
    return;
  }
  // 8-9. Input, within the session's grants.
  if (has_tag(message, "TYM1")) {
    auto event = ic::parse_mouse_packet(message);
    if (!event) notes_.note("mouse event", ic::input_packet_error_text(event.error()));
    if (!event || !in_.injector) return;
    auto applied = ic::apply_mouse_event(on.mouse, *event, region_, *in_.injector);
    if (!applied) {
      core::log_debug(kStreamLogTarget, "mouse event ignored",
                      {{"error", ic::input_error_text(applied.error())}});
    }
    return;
  }
  if (has_tag(message, "TYK1")) {
    auto event = ic::parse_keyboard_packet(message);
    if (!event) notes_.note("keyboard event", ic::input_packet_error_text(event.error()));
    if (!event || !in_.injector) return;
    auto applied = ic::apply_keyboard_event(on.keyboard, *event, *in_.injector);
    if (!applied) {
      core::log_debug(kStreamLogTarget, "keyboard event ignored",
                      {{"error", ic::input_error_text(applied.error())}});
    }
    return;
  }
  // 10. Anything else (pongs, frames, the channel's own messages) is ignored.
}

void ClientStream::poll_monitors(const CaptureSettings& settings, bool selector_changed) {
  const Clock::time_point now = in_.clock.now();
  if (!selector_changed && now - monitor_poll_at_ < kMonitorPollEvery) return;
  monitor_poll_at_ = now;
  if (!in_.capturer) return;
  auto monitors = in_.capturer->list_monitors();
  if (!monitors) return;
  monitors_ = *monitors;
  auto encoded = sc::encode_monitor_list({std::move(*monitors), settings.monitor});
  if (!encoded) return;
  const bool due = !last_monitor_list_ || *last_monitor_list_ != *encoded ||
                   now - monitor_list_sent_at_ >= kMonitorResendEvery;
  if (!due) return;
  if (in_.channel->send_message(*encoded)) {
    last_monitor_list_ = std::move(*encoded);
    monitor_list_sent_at_ = now;
  }
}

std::expected<sc::CaptureRect, sc::CaptureError> ClientStream::monitor_rect(
    const std::string& selector) {
  if (!in_.capturer) return std::unexpected(sc::CaptureError::ScreenSize);
  if (!monitors_) {
    auto listed = in_.capturer->list_monitors();
    if (!listed) return std::unexpected(listed.error());
    monitors_ = std::move(*listed);
  }
  auto rect = sc::select_monitor(*monitors_, selector);
  if (!rect) return std::unexpected(sc::CaptureError::MonitorNotFound);
  return *rect;
}

std::optional<std::vector<std::uint8_t>> ClientStream::encode_frame(const sc::CapturedFrame& frame,
                                                                    std::uint64_t timestamp) {
  const bool keyframe = rate_.frames_since_keyframe >= kKeyframeEvery;
  // The capture's account of what changed spares hashing the tiles it did not touch.
  auto delta = sc::encode_frame_diff(differ_, frame, rate_.quality, keyframe, &frames_.changes());
  if (!delta) {
    core::log_warn(kStreamLogTarget, "frame encode failed",
                   {{"error", sc::image_error_text(delta.error())}});
    return std::nullopt;
  }
  std::vector<std::uint8_t> packet;
  std::uint8_t encoded_quality = effective_quality(rate_.quality);
  if (auto* full = std::get_if<sc::FullFrameJpeg>(&*delta)) {
    rate_.frames_since_keyframe = 0;
    packet = sc::encode_full_frame_packet(frame.width, frame.height, full->jpeg, encoded_quality,
                                          timestamp);
  } else {
    auto& tiles = std::get<std::vector<sc::EncodedTile>>(*delta);
    if (tiles.empty()) return std::nullopt;
    if (rate_.frames_since_keyframe < UINT32_MAX) rate_.frames_since_keyframe += 1;
    packet = sc::encode_tiles_packet(frame.width, frame.height, sc::kTileSize, tiles, timestamp);
  }
  if (packet.size() <= kMaxFramePacketBytes) return packet;
  return back_off(frame, std::move(packet), encoded_quality, timestamp);
}

std::optional<std::vector<std::uint8_t>> ClientStream::back_off(const sc::CapturedFrame& frame,
                                                                std::vector<std::uint8_t> packet,
                                                                std::uint8_t encoded_quality,
                                                                std::uint64_t timestamp) {
  rate_.on_oversize();
  std::uint8_t requested = encoded_quality;
  std::uint8_t used = encoded_quality;
  while (packet.size() > kMaxFramePacketBytes) {
    requested = requested >= 15 ? static_cast<std::uint8_t>(requested - 15) : 0;
    if (requested < 21) requested = 20;
    const std::uint8_t quality = effective_quality(requested);
    // The encoder's floor: a lower request would give the same picture again.
    if (quality == used && requested == 20) break;
    // The differ's encoder and a kept buffer: no new compressor and no fresh
    // frame-sized buffer per step.
    if (!differ_.encoder.encode(frame.pixels, frame.width, frame.height, quality, back_off_jpeg_)) {
      break;
    }
    packet =
        sc::encode_full_frame_packet(frame.width, frame.height, back_off_jpeg_, quality, timestamp);
    used = quality;
    if (requested == 20) break;
  }
  if (packet.size() <= kMaxFramePacketBytes) return packet;
  // Still too large at the lowest quality: the channel would refuse it. The
  // differ has already taken this frame in, so the next one must be full, and
  // it is taken at a smaller scale.
  differ_.reset();
  rate_.scale_percent = static_cast<std::uint8_t>(std::max(50, rate_.scale_percent - 10));
  return std::nullopt;
}

void ClientStream::log_summary(const CaptureSettings& settings, std::uint32_t target_fps,
                               bool relay, Clock::time_point now) {
  const std::uint64_t window_ms = std::max<std::uint64_t>(whole_ms(now - summary_.start), 1);
  const std::uint64_t frames = std::max<std::uint64_t>(summary_.frames, 1);
  char loop_fps[32];
  std::snprintf(loop_fps, sizeof loop_fps, "%.1f",
                static_cast<double>(summary_.frames) * 1000.0 / static_cast<double>(window_ms));
  core::log_info(kNetworkTarget, "stream summary",
                 {{"loop_fps", std::string(loop_fps)},
                  {"target_fps", target_fps},
                  {"capture_ms", summary_.capture_ms / frames},
                  {"encode_ms", summary_.encode_ms / frames},
                  {"send_ms", summary_.send_ms / frames},
                  {"kbps", summary_.bytes * 8 / window_ms},
                  {"quality", unsigned{rate_.quality}},
                  {"scale_pct", unsigned{rate_.scale_percent}},
                  {"resolution", resolution_variant(settings.resolution)},
                  {"relay", relay}});
  summary_ = Summary{now};
}

void ClientStream::pause(microseconds sleep) {
  const Clock::time_point due = in_.clock.now() + sleep;
  const microseconds window = microseconds{last_interval_} / 4;
  if (!watching_screen_ || window <= microseconds::zero() || sleep <= window) {
    take_messages_until(due);
    pauses_without_drawing_ = 0;
    return;
  }
  // The first pause after one that found no drawing watches the screen from
  // its start: a drawing that came later than the last pause waited for is
  // then taken when it comes, before the next one is drawn over it.
  if (pauses_without_drawing_ != 1) take_messages_until(due - window);
  std::optional<Clock::time_point> drawn = watch_screen_until(due);
  // Waiting longer for a drawing needs a screen that says when it is drawn on.
  const microseconds longer =
      files_busy_ || !in_.capturer->reports_changes() ? microseconds::zero() : window;
  if (!drawn && longer > microseconds::zero()) drawn = watch_screen_until(due + longer);
  if (!drawn) {
    // The screen is watched in whole milliseconds; the rest of the pause is
    // not.
    take_messages_until(due + longer);
    if (longer > microseconds::zero() && pauses_without_drawing_ < 2) ++pauses_without_drawing_;
    return;
  }
  pauses_without_drawing_ = 0;
  const Clock::time_point ready = *drawn + kDrawingSettle;
  const bool cut = ready < due && may_end_early(ready);
  take_messages_until(cut ? ready : std::max(ready, due));
}

bool ClientStream::may_end_early(Clock::time_point at) const {
  const std::uint64_t known = std::min<std::uint64_t>(ticks_started_, kEarlyEndTicks);
  if (known == 0) return true;
  // From the oldest start kept to `at` there are `known` intervals; ticks
  // before the first count as a whole interval each.
  const Clock::time_point oldest = tick_starts_[(ticks_started_ - known) % kEarlyEndTicks];
  const auto before = last_interval_ * static_cast<std::int64_t>(kEarlyEndTicks - known);
  return (at - oldest + before) * 8 >= last_interval_ * 7 * std::int64_t{kEarlyEndTicks};
}

void ClientStream::take_messages_until(Clock::time_point until) {
  for (Clock::time_point now = in_.clock.now(); now < until && !flag_on(in_.stop);
       now = in_.clock.now()) {
    std::vector<ty::session::InboundMessage> messages =
        in_.channel->wait_inbound(duration_cast<microseconds>(until - now));
    if (messages.empty() || flag_on(in_.stop)) return;
    const Switches on = read_switches();
    for (const ty::session::InboundMessage& message : messages) dispatch(message.plaintext, on);
  }
}

std::optional<Clock::time_point> ClientStream::watch_screen_until(Clock::time_point until) {
  if (flag_on(in_.stop)) return std::nullopt;
  const auto wait = std::chrono::floor<milliseconds>(until - in_.clock.now());
  if (!in_.capturer->wait_for_change(std::max(wait, milliseconds::zero()))) return std::nullopt;
  return in_.clock.now();
}

void run_client_stream(ClientStreamInputs inputs) {
  ClientStream stream(std::move(inputs));
  while (auto sleep = stream.tick()) stream.pause(*sleep);
}

}  // namespace ty::desktop::stream
