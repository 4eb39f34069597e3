#pragma once
// The viewer's stream thread: each tick runs the file-transfer pump, pings
// the client every two seconds, takes what the client sent, keeps the link
// statistics, applies the client's permission updates, forwards monitor
// lists, file, chat and clipboard messages, and turns the frame and tile
// messages of the batch into at most one picture, emitted as "screen-frame"
// with the link figures. While pictures come it reports back with "TYFB" at
// most every 500 ms.
//
// Of a batch holding a full frame ("TYF2"), only the last one and what
// follows it are used; a full frame is shown as it arrived and decoded only
// when tiles have to be drawn onto it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ty/desktop/chat/chat_history.hpp"
#include "ty/desktop/files/transfer_store.hpp"
#include "ty/desktop/stream/drop_notes.hpp"
#include "ty/desktop/stream/stream_ports.hpp"
#include "ty/screen_capture/canvas.hpp"
#include "ty/screen_capture/rate_control.hpp"

namespace ty::desktop::stream {

inline constexpr std::chrono::seconds kPingEvery{2};
inline constexpr std::chrono::milliseconds kFeedbackEvery{500};
inline constexpr std::uint8_t kCanvasReencodeQuality = 88;
inline constexpr std::uint8_t kInitialEncodeQuality = 70;
// The canvas re-encode buffer is given back when it grew past the first size.
inline constexpr std::size_t kReencodeShrinkAbove = 8 * 1024 * 1024;
inline constexpr std::size_t kReencodeShrinkTo = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kBusyViewerTick{10};
inline constexpr std::chrono::milliseconds kIdleViewerTick{25};
// While frames come over the link one at a time, how long past its end a
// pause waits for the next one.
inline constexpr std::chrono::milliseconds kNextFrameWait{50};

struct ViewerStreamInputs {
  std::shared_ptr<StreamApp> app;
  std::shared_ptr<StreamChannel> channel;
  // Files, clipboard and chat; mouse, keyboard and screen are not used here.
  SessionSwitches switches;
  std::shared_ptr<files::FileTransfers> transfers;
  std::shared_ptr<ChatHistory> chat;
  SharedFlag stop;
  StreamClock clock;
};

class ViewerStream {
 public:
  explicit ViewerStream(ViewerStreamInputs inputs);
  ViewerStream(const ViewerStream&) = delete;
  ViewerStream& operator=(const ViewerStream&) = delete;

  // One tick; the time to sleep before the next, or nothing once the stop
  // flag is set.
  std::optional<std::chrono::microseconds> tick();

  // The pause after a tick, `sleep` as the tick gave it. The client's
  // messages that come meanwhile are handled as they come: counted in the
  // link figures, pongs, permission updates, monitor lists, files, chat and
  // clipboard at once, frames and tiles drawn onto the canvas (or kept, for a
  // full frame) for the next tick, which shows at most one picture.
  //
  // When the frames of the last tick came during its pause (one at a time,
  // over the link) and none has come by the end of this one, the pause waits
  // up to kNextFrameWait longer and ends as soon as a frame comes, so that
  // the next tick shows it at once instead of up to a tick later. Not while
  // files are being sent, whose pace is the tick's.
  void pause(std::chrono::microseconds sleep);

  const screen_capture::LinkStats& link_stats() const { return stats_; }
  std::size_t reencode_capacity() const { return reencode_.capacity(); }

 private:
  enum class Shown : std::uint8_t { Nothing, Full, Composited };
  struct PendingJpeg {
    std::vector<std::uint8_t> jpeg;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  struct Batch {
    std::optional<std::size_t> last_full;
    std::uint32_t frames = 0;
    std::uint64_t last_frame_seq = 0;
    Shown shown = Shown::Nothing;
  };

  void dispatch(const ty::session::InboundMessage& message, std::size_t index, Batch& batch);
  // Steps 1-7 of the dispatch; false for what goes on to the frame step.
  bool dispatch_other(std::span<const std::uint8_t> bytes);
  void apply_permissions(const ty::protocol::Permissions& granted);
  void apply_frame(std::span<const std::uint8_t> message, std::uint64_t seq, std::size_t index,
                   Batch& batch);
  void show(const Batch& batch, std::chrono::steady_clock::time_point batch_time);
  // Handles the client's messages as they come until `until`, or until a
  // frame has come when `until_frame`.
  void take_messages_until(std::chrono::steady_clock::time_point until, bool until_frame);

  ViewerStreamInputs in_;
  screen_capture::LinkStats stats_;
  std::chrono::steady_clock::time_point ping_at_;
  std::chrono::steady_clock::time_point feedback_at_;
  std::chrono::steady_clock::time_point fps_window_start_;
  std::uint32_t pictures_in_window_ = 0;
  std::uint32_t current_fps_ = 0;
  std::optional<PendingJpeg> pending_;
  screen_capture::TileCanvas canvas_;
  std::vector<std::uint8_t> reencode_;
  std::uint8_t encode_quality_ = kInitialEncodeQuality;
  // The frames that came during the pause, already drawn: the start of the
  // next tick's batch.
  Batch paused_batch_;
  // The last tick's frames came during its pause.
  bool frames_follow_link_ = false;
  // The last tick's file pump sent or finished something.
  bool files_busy_ = false;
  DropNotes notes_;
};

// The thread body: ticks and sleeps until the stop flag is set.
void run_viewer_stream(ViewerStreamInputs inputs);

}  // namespace ty::desktop::stream
