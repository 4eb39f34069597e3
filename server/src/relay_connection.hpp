#pragma once
// What a relay connection does whatever carries its frames (TCP records or WebSocket
// messages): take the first frame as the join, pass data frames to the hub, write the
// frames the hub and the peer send in order, and end cleanly.
//
// Reading and the connection's own state run on its executor. Writing goes through a
// lane that one writer holds at a time: frames wait in order behind the writer, and a
// frame that finds the lane free and nothing waiting is written at once from the
// peer's thread when the carrier can do so without waiting (write_now); only what the
// socket did not take waits for the connection's own asynchronous write. So a frame
// costs the relay one thread wake-up (the reader's), not a second one for the writer.
//
// Frames are read ahead: while the peer's connection writes one, the next ones are
// read, up to FrameCredit's window.
//
// Derived supplies kCreditWindow (a FrameCredit::Window: how far its reading runs ahead
// of the peer's writing) and, all called on its executor unless said otherwise:
//   executor()                     the connection's executor
//   read_next()                    reads one frame and calls on_frame(Frame) or
//                                  on_record(bytes), or end(); called again from within
//                                  those calls to go on, so it continues its own reading
//                                  loop then rather than starting a nested one
//   write_frame(const Frame&, fn)  writes one frame, then fn(error_code); with write_now
//                                  write_frame(const Frame&, written, fn) goes on after
//                                  the first `written` bytes of the frame's record
//   write_close(fn)                says goodbye on the wire if the carrier has a way, then
//                                  fn(), or ends the connection itself (end()) once the
//                                  goodbye is over
//   cut()                          ends the connection at once
// and optionally, callable from any thread while the lane is held:
//   write_now(bytes) -> left       writes the frame's record without waiting; returns how
//                                  many of its bytes are left (all on any failure or when
//                                  the carrier declines: the asynchronous write then
//                                  writes it or meets the error)
//   record_size(frame bytes)       the size of a frame's record on the wire
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <concepts>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "connection_gate.hpp"
#include "relay_flow.hpp"
#include "relay_hub.hpp"

namespace ty::server {

template <class Derived>
class RelayConnection : public RelayEnd, public std::enable_shared_from_this<Derived> {
 public:
  template <class Executor>
  RelayConnection(const Executor& executor, std::shared_ptr<RelayHub> hub, std::string remote)
      : join_timer_(executor), hub_(std::move(hub)), remote_(std::move(remote)) {}

  void send_frame(Frame frame, std::shared_ptr<FrameCredit> credit) override {
    if (queue({std::move(frame), 0, std::move(credit)})) post_drain();
  }

  void pass_frame(PassedFrame frame, const std::shared_ptr<FrameCredit>& credit) override {
    if constexpr (writes_now()) {
      {
        std::lock_guard lock(lane_mutex_);
        if (lane_closed_) return;
        if (lane_taken_ || !waiting_.empty() || close_wanted_) {
          waiting_.push_back({frame.keep(), 0, credit});
          return;
        }
        lane_taken_ = true;
      }
      const std::size_t left = self().write_now(frame.bytes);
      if (left == 0) {
        if (credit) credit->give_back(frame.bytes.size());
        // Frames queued while this one was written go out through the connection's own
        // writes, which take the lane over.
        if (!release_lane()) post_drain();
        return;
      }
      const std::size_t written = self().record_size(frame.bytes.size()) - left;
      {
        // The rest goes first: whatever was queued meanwhile came after it.
        std::lock_guard lock(lane_mutex_);
        if (lane_closed_) return;
        waiting_.push_front({frame.keep(), written, credit});
      }
      if (written == 0) {
        // Nothing went out: the connection's own write may start here and now when its
        // executor runs on this thread.
        boost::asio::dispatch(self().executor(), [me = this->shared_from_this()] { me->drain(); });
      } else {
        post_drain();
      }
    } else {
      // The connection's executor may be free to run here and now (the same I/O thread):
      // then the write starts without a hand-off to another thread.
      if (queue({frame.keep(), 0, credit})) {
        boost::asio::dispatch(self().executor(), [me = this->shared_from_this()] { me->drain(); });
      }
    }
  }

  void close() override {
    {
      std::lock_guard lock(lane_mutex_);
      if (lane_closed_) return;
      close_wanted_ = true;
      if (lane_taken_) return;
      lane_taken_ = true;
    }
    post_drain();
  }

 protected:
  // The connection's place among the listener's connections: closable for a newcomer
  // until the join has been accepted.
  void take_place(std::unique_ptr<ConnectionGate::Place> place) { place_ = std::move(place); }

  bool joined() const { return member_.has_value(); }

  // A connection that has not joined within the hub's join time-out is cut.
  void arm_join_timer() {
    join_timer_.expires_after(hub_->settings().join_timeout);
    join_timer_.async_wait([me = this->shared_from_this()](boost::system::error_code ec) {
      if (!ec && !me->member_) me->finish();
    });
  }

  // A frame read into a buffer of its own; the buffer is taken over when the frame has
  // to wait, else kept for the next frames.
  void on_frame(Frame bytes) {
    handle_frame({bytes, &bytes});
    frame_pool::give(std::move(bytes));
  }

  // A frame whose bytes lie in the reader's buffer, used only during the call.
  void on_record(std::span<const std::uint8_t> bytes) { handle_frame({bytes, nullptr}); }

  // The connection failed or the peer closed it.
  void end() {
    if (member_ && !left_) {
      left_ = true;
      hub_->leave(*member_, this);
    }
    finish();
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    {
      std::lock_guard lock(lane_mutex_);
      lane_closed_ = true;
      waiting_.clear();
    }
    // writing_ stays until the object goes: a write in progress may still use its frame.
    join_timer_.cancel();
    self().cut();
  }

  bool finished() const { return finished_; }

 private:
  struct Outgoing {
    Frame frame;
    std::size_t written = 0;              // bytes of its record already on the wire
    std::shared_ptr<FrameCredit> credit;  // the reading end's, for data frames
  };

  // Whether the carrier writes frames from the peer's thread (asked once Derived is
  // complete, from the member functions' bodies).
  static constexpr bool writes_now() {
    return requires(Derived & d, std::span<const std::uint8_t> bytes) {
      { d.write_now(bytes) } -> std::same_as<std::size_t>;
    };
  }

  Derived& self() { return static_cast<Derived&>(*this); }

  void handle_frame(PassedFrame frame) {
    if (!member_) {
      auto decoded = ty::protocol::decode_relay_frame(frame.bytes);
      const auto* join = decoded ? std::get_if<ty::protocol::RelayJoin>(&*decoded) : nullptr;
      if (join == nullptr) return finish();  // not a relay client
      join_timer_.cancel();
      member_ = hub_->join(*join, this->shared_from_this(), remote_);
      if (!member_) return;
      if (place_) place_->set_phase(ConnectionGate::Phase::Working);
      self().read_next();
      return;
    }
    // Only data frames pass; anything else from a joined end is dropped.
    if (!ty::protocol::decode_relay_data_view(frame.bytes)) return self().read_next();
    if (!credit_) {
      credit_ =
          std::make_shared<FrameCredit>(Derived::kCreditWindow, [weak = this->weak_from_this()] {
            if (auto me = weak.lock()) {
              boost::asio::post(me->executor(), [me] {
                if (!me->finished_) me->self().read_next();
              });
            }
          });
    }
    const bool read_on = credit_->take(frame.bytes.size());
    hub_->forward(*member_, this, frame, credit_);
    if (read_on) self().read_next();
  }

  // Queues a frame behind the others. True when the lane was free: the caller now
  // holds it and starts the connection's writes.
  bool queue(Outgoing outgoing) {
    std::lock_guard lock(lane_mutex_);
    if (lane_closed_) return false;
    waiting_.push_back(std::move(outgoing));
    if (lane_taken_) return false;
    lane_taken_ = true;
    return true;
  }

  // Gives the lane up unless something waits; false when the caller keeps it.
  bool release_lane() {
    std::lock_guard lock(lane_mutex_);
    if (!waiting_.empty() || close_wanted_) return false;
    lane_taken_ = false;
    return true;
  }

  void post_drain() {
    boost::asio::post(self().executor(), [me = this->shared_from_this()] { me->drain(); });
  }

  // Writes what waits, one frame after the other, then the goodbye if one was asked
  // for; runs with the lane held and gives it up when nothing is left.
  void drain() {
    if (finished_) return;
    {
      std::lock_guard lock(lane_mutex_);
      if (waiting_.empty()) {
        if (!close_wanted_) {
          lane_taken_ = false;
          return;
        }
      } else {
        writing_ = std::move(waiting_.front());
        waiting_.pop_front();
      }
    }
    if (!writing_) {
      self().write_close([me = this->shared_from_this()] { me->finish(); });
      return;
    }
    auto done = [me = this->shared_from_this()](boost::system::error_code ec) {
      if (ec) return me->end();
      if (me->finished_) return;
      auto credit = std::move(me->writing_->credit);
      const std::size_t bytes = me->writing_->frame.size();
      frame_pool::give(std::move(me->writing_->frame));
      me->writing_.reset();
      if (credit) credit->give_back(bytes);
      me->drain();
    };
    if constexpr (writes_now()) {
      self().write_frame(writing_->frame, writing_->written, std::move(done));
    } else {
      self().write_frame(writing_->frame, std::move(done));
    }
  }

  std::unique_ptr<ConnectionGate::Place> place_;
  boost::asio::steady_timer join_timer_;
  std::shared_ptr<RelayHub> hub_;
  std::string remote_;
  std::shared_ptr<FrameCredit> credit_;  // this end's frames on their way to the peer
  std::optional<RelayMembership> member_;
  std::optional<Outgoing> writing_;  // the frame the connection's own write is sending
  bool left_ = false;
  bool finished_ = false;

  // The sending side, shared with the threads of the peer and the hub.
  std::mutex lane_mutex_;
  std::deque<Outgoing> waiting_;
  bool lane_taken_ = false;    // a writer owns the socket's sending side
  bool close_wanted_ = false;  // goodbye once the frames queued before it are written
  bool lane_closed_ = false;   // the connection is finished: nothing more is written
};

}  // namespace ty::server
