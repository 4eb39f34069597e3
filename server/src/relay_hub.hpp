#pragma once
// The meeting point of the relays. Each connection (WebSocket or TCP) that sends a
// join becomes an end of the relay session named in it, once its ticket has been
// checked against the stored session and role. The hub answers every join with one
// acknowledgement, keeps what an end sends while it is alone (bounded), and once both
// ends are there passes every data frame of one end to the other in order.
//
// The hub knows nothing of sockets: connections talk to it through RelayEnd, whose
// calls never block. The hub makes them without its lock held only when a call may
// write to a socket (pass_frame).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "relay_flow.hpp"
#include "storage.hpp"
#include "ty/protocol/relay_frames.hpp"
#include "ty/server/server.hpp"

namespace ty::server {

// The largest join a client sends: the tag, role, two lengths, session id and ticket.
inline constexpr std::size_t kMaxJoinFrame =
    4 + 1 + 1 + ty::protocol::kMaxJoinSessionId + 1 + ty::protocol::kMaxJoinTicket;

// One connection as the hub sees it.
class RelayEnd {
 public:
  virtual ~RelayEnd() = default;
  // Queues one frame (join acknowledgement or data) for writing after the frames
  // queued before it. `credit` (may be null) gets the frame back once it has been
  // handed to the socket; it does not when the connection ends first.
  virtual void send_frame(Frame frame, std::shared_ptr<FrameCredit> credit) = 0;
  // One data frame from the peer, called by the peer's reader with no lock held. It is
  // written at once from the caller's thread when nothing else is on its way out and
  // the connection can (a socket write that never waits), else queued as send_frame
  // does. `credit` gets the frame back once the socket took it.
  virtual void pass_frame(PassedFrame frame, const std::shared_ptr<FrameCredit>& credit) = 0;
  // Ends the connection once the frames queued so far are written.
  virtual void close() = 0;
};

// An end's place in the hub, handed out by a successful join.
struct RelayMembership {
  std::string session_id;
  ty::protocol::Role role = ty::protocol::Role::Client;
};

class RelayHub {
 public:
  RelayHub(Storage& storage, RelaySettings settings);
  ~RelayHub();
  RelayHub(const RelayHub&) = delete;
  RelayHub& operator=(const RelayHub&) = delete;

  // Starts the thread that closes lone ends past their time-out and the ends of
  // sessions that were closed.
  void start();
  // Closes every end and stops that thread. Joins after this are refused. Idempotent.
  void stop();

  const RelaySettings& settings() const { return settings_; }

  // Checks the join and answers it through end->send_frame: Ack Ok and the end takes
  // its place (the frames its peer sent meanwhile follow the Ack), or a refusal after
  // which the end is closed. `remote` is the peer address, for the log.
  std::optional<RelayMembership> join(const ty::protocol::RelayJoin& join,
                                      const std::shared_ptr<RelayEnd>& end,
                                      std::string_view remote);

  // One data frame read from a joined end, passed on unchanged. The frame goes back to
  // `credit` once the peer's connection took it, or at once when it went to the
  // backlog. An end over its backlog bounds is closed instead. The caller's frame
  // bytes are used only during the call.
  void forward(const RelayMembership& member, const RelayEnd* from, PassedFrame frame,
               const std::shared_ptr<FrameCredit>& credit);

  // The end's connection is gone. A peer that had joined is closed too: without
  // reconnection it could only send into the void.
  void leave(const RelayMembership& member, const RelayEnd* end);

  // Relay sessions that hold at least one end (for tests and the log).
  std::size_t session_count() const;

 private:
  struct Side {
    std::shared_ptr<RelayEnd> end;
    std::deque<Frame> backlog;  // sent while the peer was absent
    std::size_t backlog_bytes = 0;
    std::chrono::steady_clock::time_point alone_until{};
  };
  struct RelaySession {
    Side sides[2];
  };

  static std::size_t index_of(ty::protocol::Role role) {
    return role == ty::protocol::Role::Client ? 0 : 1;
  }
  ty::protocol::AckStatus check_ticket(const ty::protocol::RelayJoin& join);
  void sweep_loop();
  void close_lone_ends(std::chrono::steady_clock::time_point now);
  void close_ended_sessions();
  // Removes the session and closes its ends; the caller holds mutex_.
  void drop_session_locked(std::map<std::string, RelaySession>::iterator found);

  Storage& storage_;
  const RelaySettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::map<std::string, RelaySession> sessions_;
  std::thread sweeper_;
};

}  // namespace ty::server
