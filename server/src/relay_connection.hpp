#pragma once
// What a relay connection does whatever carries its frames (TCP records or WebSocket
// messages): take the first frame as the join, pass data frames to the hub, write the
// frames the hub sends in order, and end cleanly. Everything runs on the connection's
// strand; RelayEnd's calls post onto it.
//
// Frames are read ahead: while the peer's connection writes one, the next ones are
// read, up to FrameCredit's window.
//
// Derived supplies, all called on the strand:
//   executor()                     the strand
//   read_next()                    reads one frame and calls on_frame(Frame) or end()
//   write_frame(const Frame&, fn)  writes one frame, then fn(error_code)
//   write_close(fn)                says goodbye on the wire if the carrier has a way, then fn()
//   cut()                          closes the socket at once
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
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
    boost::asio::post(self().executor(), [me = this->shared_from_this(), frame = std::move(frame),
                                          credit = std::move(credit)]() mutable {
      if (me->finished_) return;
      me->out_.push_back({std::move(frame), std::move(credit)});
      me->write_next();
    });
  }

  void close() override {
    boost::asio::post(self().executor(), [me = this->shared_from_this()] {
      me->closing_ = true;
      me->write_next();
    });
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

  void on_frame(Frame bytes) {
    auto frame = ty::protocol::decode_relay_frame(bytes);
    if (!member_) {
      const auto* join = frame ? std::get_if<ty::protocol::RelayJoin>(&*frame) : nullptr;
      if (join == nullptr) return finish();  // not a relay client
      join_timer_.cancel();
      member_ = hub_->join(*join, this->shared_from_this(), remote_);
      if (!member_) return;
      if (place_) place_->set_phase(ConnectionGate::Phase::Working);
      self().read_next();
      return;
    }
    // Only data frames pass; anything else from a joined end is dropped.
    if (!frame || !std::holds_alternative<ty::protocol::RelayData>(*frame)) {
      frame_pool::give(std::move(bytes));
      return self().read_next();
    }
    if (!credit_) {
      credit_ = std::make_shared<FrameCredit>([weak = this->weak_from_this()] {
        if (auto me = weak.lock()) {
          boost::asio::post(me->executor(), [me] {
            if (!me->finished_) me->self().read_next();
          });
        }
      });
    }
    const bool read_on = credit_->take();
    hub_->forward(*member_, this, std::move(bytes), credit_);
    if (read_on) self().read_next();
  }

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
    // out_ stays until the object goes: a write in progress may still use its frame.
    join_timer_.cancel();
    self().cut();
  }

  bool finished() const { return finished_; }

 private:
  struct Outgoing {
    Frame frame;
    std::shared_ptr<FrameCredit> credit;  // the reading end's, for data frames
  };

  Derived& self() { return static_cast<Derived&>(*this); }

  void write_next() {
    if (writing_ || finished_) return;
    if (out_.empty()) {
      if (closing_) {
        writing_ = true;
        self().write_close([me = this->shared_from_this()] {
          me->writing_ = false;
          me->finish();
        });
      }
      return;
    }
    writing_ = true;
    self().write_frame(out_.front().frame,
                       [me = this->shared_from_this()](boost::system::error_code ec) {
                         me->writing_ = false;
                         if (ec) return me->end();
                         if (me->finished_) return;
                         auto credit = std::move(me->out_.front().credit);
                         frame_pool::give(std::move(me->out_.front().frame));
                         me->out_.pop_front();
                         if (credit) credit->give_back();
                         me->write_next();
                       });
  }

  std::unique_ptr<ConnectionGate::Place> place_;
  boost::asio::steady_timer join_timer_;
  std::shared_ptr<RelayHub> hub_;
  std::string remote_;
  std::deque<Outgoing> out_;
  std::shared_ptr<FrameCredit> credit_;  // this end's frames on their way to the peer
  std::optional<RelayMembership> member_;
  bool writing_ = false;
  bool closing_ = false;
  bool left_ = false;
  bool finished_ = false;
};

}  // namespace ty::server
