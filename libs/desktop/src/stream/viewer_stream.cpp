#include "ty/desktop/stream/viewer_stream.hpp"

#include <string_view>
#include <utility>
#include <variant>

#include "session_rows.hpp"
#include "ty/desktop/app/events.hpp"
#include "ty/desktop/capture_settings.hpp"
#include "ty/protocol/permissions_packet.hpp"
#include "ty/desktop/stream/base64.hpp"
#include "ty/screen_capture/frame_packet.hpp"
#include "ty/screen_capture/jpeg.hpp"
#include "ty/screen_capture/monitor_list.hpp"
#include "ty/screen_capture/ping.hpp"

namespace ty::desktop::stream {

namespace sc = screen_capture;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

bool has_tag(std::span<const std::uint8_t> message, std::string_view tag) {
  return message.size() >= 4 &&
         std::string_view(reinterpret_cast<const char*>(message.data()), 4) == tag;
}

// A JPEG starts with the start-of-image marker and another marker.
bool looks_like_jpeg(std::span<const std::uint8_t> jpeg) {
  return jpeg.size() >= 4 && jpeg[0] == 0xFF && jpeg[1] == 0xD8 && jpeg[2] == 0xFF;
}

app::LiveStats live_stats_of(const sc::LinkReport& report) {
  return {report.ping_ms, report.fps, report.bitrate_kbps, report.latency_ms,
          report.packet_loss_pct};
}

}  // namespace

ViewerStream::ViewerStream(ViewerStreamInputs inputs)
    : in_(std::move(inputs)), stats_(in_.clock.now()) {
  const auto start = in_.clock.now();
  ping_at_ = start - std::chrono::seconds(3);  // the first tick pings
  feedback_at_ = start;
  fps_window_start_ = start;
}

std::optional<microseconds> ViewerStream::tick() {
  // 1. Stop.
  if (flag_on(in_.stop)) return std::nullopt;
  // 2. Tick start; 3. file transfers.
  const Clock::time_point tick_start = in_.clock.now();
  const SessionRows rows{*in_.app, *in_.channel, in_.transfers.get(), in_.chat.get()};
  files_busy_ = tick_file_transfers(rows, flag_on(in_.switches.files));

  // 4. Ping every two seconds, whether or not the last one went out.
  if (tick_start - ping_at_ >= kPingEvery) {
    (void)in_.channel->send_message(sc::encode_ping(in_.clock.unix_ms()));
    ping_at_ = tick_start;
  }

  // 5. The client's messages (after those the pause took in, already drawn
  // onto this tick's batch); 6. the last full frame among them.
  std::vector<ty::session::InboundMessage> messages = in_.channel->drain();
  Batch batch = std::exchange(paused_batch_, Batch{});
  frames_follow_link_ = batch.frames > 0;
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (has_tag(messages[i].plaintext, "TYF2")) {
      batch.last_full = i;
      break;
    }
  }
  // 7-8. Count and dispatch each message.
  const Clock::time_point batch_time = in_.clock.now();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    stats_.record_message(messages[i].seq, messages[i].plaintext.size(), in_.clock.now());
    dispatch(messages[i], i, batch);
  }
  // 9-17. At most one picture.
  if (batch.shown != Shown::Nothing) show(batch, batch_time);

  // 18. Pacing: quicker while frames come in bunches.
  const milliseconds target = batch.frames >= 2 ? kBusyViewerTick : kIdleViewerTick;
  const auto spent = duration_cast<microseconds>(in_.clock.now() - tick_start);
  return spent < target ? target - spent : microseconds{0};
}

void ViewerStream::dispatch(const ty::session::InboundMessage& message, std::size_t index,
                            Batch& batch) {
  // 1-7; then 8. frames and tiles, and 9. anything else, which the frame
  // reader drops.
  if (!dispatch_other(message.plaintext)) apply_frame(message.plaintext, message.seq, index, batch);
}

bool ViewerStream::dispatch_other(std::span<const std::uint8_t> bytes) {
  // 1. Ping or pong: link figures only, no answer.
  if (auto ping = sc::parse_ping_or_pong(bytes)) {
    stats_.record_pong(ping->first, ping->kind, ping->second, in_.clock.unix_ms());
    return true;
  }
  // 2. The client's permission set.
  if (auto granted = ty::protocol::parse_permissions_packet(bytes)) {
    apply_permissions(*granted);
    return true;
  }
  // 3. Monitor list.
  if (has_tag(bytes, "TYMN")) {
    if (auto list = sc::parse_monitor_list(bytes)) {
      in_.app->emit(app::events::kRemoteMonitors, app::to_json_text(*list));
    } else {
      notes_.note("monitor list", sc::describe(list.error()));
    }
    return true;
  }
  // 4-7. Clipboard, chat, files: the switches are read at each use, so a
  // permissions message earlier in the batch acts on the rest of it.
  const SessionRows rows{*in_.app, *in_.channel, in_.transfers.get(), in_.chat.get()};
  return dispatch_session_row(rows, bytes, flag_on(in_.switches.files),
                              flag_on(in_.switches.clipboard), flag_on(in_.switches.chat));
}

void ViewerStream::pause(microseconds sleep) {
  const Clock::time_point due = in_.clock.now() + sleep;
  take_messages_until(due, false);
  if (frames_follow_link_ && paused_batch_.frames == 0 && !files_busy_) {
    take_messages_until(due + kNextFrameWait, true);
  }
}

void ViewerStream::take_messages_until(Clock::time_point until, bool until_frame) {
  for (Clock::time_point now = in_.clock.now(); now < until && !flag_on(in_.stop);
       now = in_.clock.now()) {
    std::vector<ty::session::InboundMessage> messages =
        in_.channel->wait_inbound(duration_cast<microseconds>(until - now));
    if (messages.empty()) return;
    for (const ty::session::InboundMessage& message : messages) {
      stats_.record_message(message.seq, message.plaintext.size(), in_.clock.now());
      // No later full frame of this batch is known yet: every frame is used.
      dispatch(message, 0, paused_batch_);
    }
    if (until_frame && paused_batch_.frames > 0) return;
  }
}

void ViewerStream::apply_permissions(const ty::protocol::Permissions& granted) {
  for (auto [flag, value] : {std::pair{in_.switches.files, granted.files},
                             std::pair{in_.switches.clipboard, granted.clipboard},
                             std::pair{in_.switches.chat, granted.chat}}) {
    if (flag) flag->store(value, std::memory_order_release);
  }
  if (auto view = in_.app->update_viewer_grants(granted)) {
    in_.app->emit(app::events::kViewerStatus, std::move(*view));
  }
}

void ViewerStream::apply_frame(std::span<const std::uint8_t> message, std::uint64_t seq,
                               std::size_t index, Batch& batch) {
  auto packet = sc::parse_frame_packet(message);
  if (!packet) {
    const bool frame_tag = has_tag(message, "TYF2") || has_tag(message, "TYT2") ||
                           has_tag(message, "TYF1") || has_tag(message, "TYT1");
    notes_.note(frame_tag ? "frame" : "unknown", sc::frame_packet_error_text(packet.error()));
    return;
  }
  const std::uint64_t timestamp = std::visit([](const auto& p) { return p.timestamp; }, *packet);
  if (timestamp != 0) {
    if (auto latency = stats_.estimate_latency(timestamp, in_.clock.unix_ms())) {
      stats_.set_latency(*latency);
    }
  }
  batch.frames += 1;
  batch.last_frame_seq = seq;
  // Older than the batch's last full frame: never decoded nor shown.
  if (batch.last_full && index < *batch.last_full) return;

  if (auto* full = std::get_if<sc::FullFramePacket>(&*packet)) {
    // Shown without decoding, so at least its start must be a JPEG's.
    if (!looks_like_jpeg(full->jpeg)) {
      notes_.note("jpeg", "not a JPEG");
      return;
    }
    encode_quality_ = full->quality;
    pending_ = PendingJpeg{std::move(full->jpeg), full->width, full->height};
    batch.shown = Shown::Full;
    return;
  }
  auto& tiles = std::get<sc::TilesPacket>(*packet);
  if (pending_) {
    // Tiles follow a full frame: now it has to be decoded to draw on.
    if (auto loaded = canvas_.load_jpeg(pending_->jpeg); !loaded) {
      notes_.note("jpeg", sc::image_error_text(loaded.error()));
    }
    pending_.reset();
  }
  if (auto applied = canvas_.apply_tiles(tiles.width, tiles.height, tiles.tile_size, tiles.tiles)) {
    batch.shown = Shown::Composited;
  } else {
    notes_.note("tiles", sc::image_error_text(applied.error()));
  }
}

void ViewerStream::show(const Batch& batch, Clock::time_point batch_time) {
  // 10. The picture: the canvas re-encoded, or the full frame as it came.
  std::span<const std::uint8_t> jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  if (batch.shown == Shown::Composited) {
    if (!canvas_.pixels) return;
    if (!sc::encode_jpeg_bgra(*canvas_.pixels, canvas_.width, canvas_.height,
                              kCanvasReencodeQuality, reencode_)) {
      return;
    }
    jpeg = reencode_;
    width = canvas_.width;
    height = canvas_.height;
  } else {
    if (!pending_) return;
    jpeg = pending_->jpeg;
    width = pending_->width;
    height = pending_->height;
  }
  // 11-12. Base64 and the frame rate shown.
  std::string jpeg_base64 = encode_base64(jpeg);
  const Clock::time_point now = in_.clock.now();
  pictures_in_window_ += 1;
  if (now - fps_window_start_ >= std::chrono::seconds(1)) {
    current_fps_ = pictures_in_window_;
    pictures_in_window_ = 0;
    fps_window_start_ = now;
  }
  stats_.set_fps_shown(current_fps_);
  // 13-15. Figures, kept and emitted with the picture.
  const sc::LinkReport report = stats_.report();
  in_.app->store_live_stats(live_stats_of(report));
  app::ScreenFrame frame{width,
                         height,
                         std::move(jpeg_base64),
                         report.fps,
                         report.ping_ms,
                         report.bitrate_kbps,
                         report.latency_ms,
                         report.packet_loss_pct,
                         std::string(sc::connection_quality_word(report.grade)),
                         encode_quality_};
  in_.app->emit(app::events::kScreenFrame, app::to_json_text(frame));

  // 16. Feedback, at most every 500 ms.
  const Clock::time_point after = in_.clock.now();
  if (after - feedback_at_ >= kFeedbackEvery) {
    feedback_at_ = after;
    const auto decode_ms = duration_cast<milliseconds>(after - batch_time).count();
    const StreamFeedback feedback{batch.last_frame_seq, report.latency_ms, report.fps,
                                  batch.frames > 0 ? batch.frames - 1 : 0,
                                  static_cast<std::uint32_t>(std::max<long long>(decode_ms, 0))};
    if (auto message = encode_stream_feedback_message(feedback)) {
      (void)in_.channel->send_message(*message);
    }
  }
  // 17. Give back an outsized re-encode buffer.
  if (reencode_.capacity() > kReencodeShrinkAbove) {
    std::vector<std::uint8_t>().swap(reencode_);
    reencode_.reserve(kReencodeShrinkTo);
  }
}

void run_viewer_stream(ViewerStreamInputs inputs) {
  ViewerStream stream(std::move(inputs));
  while (auto sleep = stream.tick()) stream.pause(*sleep);
}

}  // namespace ty::desktop::stream
