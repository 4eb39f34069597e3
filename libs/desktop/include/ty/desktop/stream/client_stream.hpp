#pragma once
// The client's stream thread: each tick takes what the viewer sent (pings,
// capture settings, feedback, input, file, chat and clipboard messages),
// keeps the viewer's monitor list current, captures the selected monitor,
// sends a full frame or the changed tiles, feeds the rate controller, logs a
// summary every ten seconds and paces itself to the target frame rate.
//
// Locks: the capture settings are locked only to copy or assign them; no lock
// is held across channel I/O, an event or the sleep.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ty/core/guarded_mutex.hpp"
#include "ty/desktop/capture_settings.hpp"
#include "ty/desktop/chat/chat_history.hpp"
#include "ty/desktop/files/transfer_store.hpp"
#include "ty/desktop/stream/drop_notes.hpp"
#include "ty/desktop/stream/stream_ports.hpp"
#include "ty/input_control/capture_region.hpp"
#include "ty/input_control/injector.hpp"
#include "ty/screen_capture/capturer.hpp"
#include "ty/screen_capture/diff.hpp"
#include "ty/screen_capture/rate_control.hpp"

namespace ty::desktop::stream {

using SharedCaptureSettings = std::shared_ptr<core::GuardedMutex<CaptureSettings>>;

// A frame message longer than this is re-encoded smaller; the channel takes
// at most 350,000 bytes of plaintext.
inline constexpr std::size_t kMaxFramePacketBytes = 345'904;
// Above this many tile hashes the differ starts over with a full frame.
inline constexpr std::size_t kMaxTileHashes = 4'096;
// Tile frames after which a full frame is sent even without a reset.
inline constexpr std::uint32_t kKeyframeEvery = 40;
inline constexpr std::chrono::seconds kMonitorPollEvery{3};
inline constexpr std::chrono::seconds kMonitorResendEvery{30};
inline constexpr std::chrono::seconds kSummaryEvery{10};
inline constexpr std::chrono::milliseconds kMinClientSleep{5};
// How long a drawing is given to finish after the screen first reports it,
// before the tick that was waiting for it captures.
inline constexpr std::chrono::milliseconds kDrawingSettle{1};
// Pauses that end early on a drawing keep the starts of this many ticks at
// least 7/8 of a frame interval apart on average.
inline constexpr std::size_t kEarlyEndTicks = 8;

struct ClientStreamInputs {
  std::shared_ptr<StreamApp> app;
  std::shared_ptr<StreamChannel> channel;
  SharedCaptureSettings capture;
  SessionSwitches switches;
  std::shared_ptr<files::FileTransfers> transfers;
  std::shared_ptr<ChatHistory> chat;
  SharedFlag stop;
  // The screen and the input of this machine, used by this thread only.
  std::unique_ptr<screen_capture::ScreenCapturer> capturer;
  std::unique_ptr<input_control::InputInjector> injector;
  StreamClock clock;
};

class ClientStream {
 public:
  explicit ClientStream(ClientStreamInputs inputs);
  ~ClientStream();
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  // One tick; the time to sleep before the next, or nothing once the stop
  // flag is set (the stream has then released held input and its region).
  // Ticks follow each other at the frame interval, counted from the start of
  // one to the start of the next, to the microsecond.
  std::optional<std::chrono::microseconds> tick();

  // The pause after a tick, `sleep` as the tick gave it. The viewer's
  // messages that come meanwhile are handled at once (input, pings, settings,
  // feedback, files, chat, clipboard), with the switches of that moment.
  //
  // While the screen is captured, the pause's last quarter of a frame
  // interval watches the screen, so that a picture is taken just after it is
  // drawn rather than almost an interval later:
  // - a drawing reported in that quarter (or before it, not yet taken) ends
  //   the pause once it has had kDrawingSettle to finish, as long as the
  //   last kEarlyEndTicks ticks then started at least 7/8 of an interval
  //   apart on average: the rate stays within 8/7 of the target even on a
  //   screen that changes all the time, and a picture drawn in parts, whose
  //   last part came after the capture, is taken whole before the next one
  //   is drawn;
  // - when nothing was drawn by the end of the pause, it waits up to another
  //   quarter interval for a drawing (not while files are being sent, whose
  //   pace is the tick's, nor with a capturer that cannot tell), so that the
  //   ticks settle just after the screen's own updates;
  // - the first pause after one that waited so and saw no drawing watches
  //   the screen from its start, with the same early end: a drawing that
  //   came later still is taken when it comes, not drawn over by the next.
  // Messages that come while the screen is watched wait for the tick.
  void pause(std::chrono::microseconds sleep);

  // What the tick works with, for the thread's owner and tests.
  const screen_capture::RateController& rate() const { return rate_; }
  const input_control::CaptureRegionSlot& region() const { return region_; }

 private:
  // The switches as read at the start of a tick (and for messages handled
  // during the pause).
  struct Switches {
    bool mouse = false, keyboard = false, files = false, clipboard = false, chat = false,
         screen = false;
  };

  // Reads the switches; one turned off since the last read releases held input.
  Switches read_switches();
  void dispatch(std::span<const std::uint8_t> message, const Switches& on);
  // Handles the viewer's messages as they come, until `until` or until the
  // stream is stopped.
  void take_messages_until(std::chrono::steady_clock::time_point until);
  // Whether the next tick may start at `at`, before its due time, within
  // the rate bound.
  bool may_end_early(std::chrono::steady_clock::time_point at) const;
  // Waits until `until` for a drawing on the screen; when it was reported.
  std::optional<std::chrono::steady_clock::time_point> watch_screen_until(
      std::chrono::steady_clock::time_point until);
  void poll_monitors(const CaptureSettings& settings, bool selector_changed);
  // The selector's rectangle in the monitor list of the last poll (listed
  // now when there is none).
  std::expected<screen_capture::CaptureRect, screen_capture::CaptureError> monitor_rect(
      const std::string& selector);
  std::optional<std::vector<std::uint8_t>> encode_frame(const screen_capture::CapturedFrame& frame,
                                                        std::uint64_t timestamp);
  std::optional<std::vector<std::uint8_t>> back_off(const screen_capture::CapturedFrame& frame,
                                                    std::vector<std::uint8_t> packet,
                                                    std::uint8_t encoded_quality,
                                                    std::uint64_t timestamp);
  void log_summary(const CaptureSettings& settings, std::uint32_t target_fps, bool relay,
                   std::chrono::steady_clock::time_point now);
  void finish();

  ClientStreamInputs in_;
  screen_capture::RateController rate_;
  screen_capture::DifferState differ_;
  input_control::CaptureRegionSlot region_;
  std::string previous_selector_;
  std::chrono::steady_clock::time_point monitor_poll_at_;
  std::optional<std::vector<std::uint8_t>> last_monitor_list_;
  // The monitors as last listed: polled every few seconds and when the
  // selector changes, listed again after a failed capture.
  std::optional<std::vector<screen_capture::MonitorInfo>> monitors_;
  screen_capture::FrameCapture frames_;
  // The JPEG of the size back-off's last step.
  std::vector<std::uint8_t> back_off_jpeg_;
  std::chrono::steady_clock::time_point monitor_list_sent_at_;
  bool mouse_was_on_ = false;
  bool keyboard_was_on_ = false;
  bool finished_ = false;
  std::chrono::milliseconds last_interval_{0};
  bool watching_screen_ = false;
  // When the last kEarlyEndTicks ticks started (a ring), and how many ticks
  // have.
  std::array<std::chrono::steady_clock::time_point, kEarlyEndTicks> tick_starts_{};
  std::uint64_t ticks_started_ = 0;
  // Pauses in a row that waited longer for a drawing and saw none (counted
  // to 2).
  std::uint32_t pauses_without_drawing_ = 0;
  // The last tick's file pump sent or finished something.
  bool files_busy_ = false;
  DropNotes notes_;

  struct Summary {
    std::chrono::steady_clock::time_point start;
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
    std::uint64_t capture_ms = 0;
    std::uint64_t encode_ms = 0;
    std::uint64_t send_ms = 0;
  } summary_;
};

// The thread body: ticks and sleeps until the stop flag is set.
void run_client_stream(ClientStreamInputs inputs);

}  // namespace ty::desktop::stream
