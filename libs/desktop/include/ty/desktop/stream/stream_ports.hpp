#pragma once
// What a session's stream thread needs of the world around it, as small
// interfaces: the session channel (send, drain, link state), the application
// (events to the interface, the bits of state it updates) and its clock. The
// application layer binds them to its channel link and window; tests bind
// them to an in-process peer and a recording fake.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ty/core/time.hpp"
#include "ty/desktop/app/records.hpp"
#include "ty/session/channel.hpp"
#include "ty/desktop/chat/session_ports.hpp"
#include "ty/desktop/clipboard/clipboard_sharing.hpp"
#include "ty/desktop/files/file_channel.hpp"

namespace ty::desktop::stream {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// The session channel as one stream thread sees it. Sending seals the bytes
// as this end's direction; draining opens the peer's messages that arrived
// since the last drain, in arrival order. Both never throw.
class StreamChannel : public files::FileChannel {
 public:
  // The peer's messages since the last call (each delivered once).
  virtual std::vector<ty::session::InboundMessage> drain() = 0;
  // Waits for the peer's next messages on the direct or relay link and
  // returns them as soon as they come (each delivered once, shared with
  // drain); empty only once `wait` has passed. Messages that only the
  // server's envelope store holds are left to drain.
  virtual std::vector<ty::session::InboundMessage> wait_inbound(std::chrono::microseconds wait) = 0;
  // True while a direct or relay link carries the session.
  virtual bool link_up() const = 0;
};

// The application as a stream thread sees it.
class StreamApp {
 public:
  virtual ~StreamApp() = default;

  // Delivers one event with its JSON payload to every window; failures are
  // not reported.
  virtual void emit(std::string_view event, std::string payload_json) = 0;

  // Chat brings up its window when a message arrives (client role only).
  virtual void open_chat_on_activity() = 0;
  // The system clipboard, or none (then every clipboard access fails).
  virtual SystemClipboard* clipboard() = 0;
  // Runs `work` with a sender over the session while holding the channel
  // lock; false without running it when no channel is open.
  virtual bool with_session_channel(const std::function<void(const SendSessionMessage&)>& work) = 0;

  // Viewer only: keeps the figures of the last picture for the performance
  // snapshot (skipped when the state cannot be locked).
  virtual void store_live_stats(const app::LiveStats& stats) = 0;
  // Viewer only: records the client's grants in the viewer state and returns
  // the viewer view (JSON) to emit as "viewer-status"; nothing when there is
  // no viewer state or its lock is unusable.
  virtual std::optional<std::string> update_viewer_grants(
      const ty::protocol::Permissions& granted) = 0;
};

// Monotonic time for pacing and intervals, wall-clock milliseconds for the
// stamps that travel. Tests drive both by hand.
struct StreamClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<std::uint64_t()> unix_ms = [] { return core::unix_millis(); };
};

// The live permission switches of a session, shared with the commands.
struct SessionSwitches {
  SharedFlag mouse;
  SharedFlag keyboard;
  SharedFlag files;
  SharedFlag clipboard;
  SharedFlag chat;
  // Client only: whether the person granted the screen in this session.
  SharedFlag screen;
};

// A flag that reads false when absent.
inline bool flag_on(const SharedFlag& flag) {
  return flag && flag->load(std::memory_order_acquire);
}

}  // namespace ty::desktop::stream
