// The WebSocket relay's connections: the second translation unit with Boost.Beast.
#include <utility>

#include "relay_ws.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "relay_connection.hpp"
#include "relay_cpus.hpp"
#include "ty/core/thread_name.hpp"
#include "ty/protocol/carrier.hpp"
#include "ws_frames.hpp"

namespace ty::server {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using error_code = boost::system::error_code;
using Request = http::request<http::string_body>;

// A relay end over WebSocket. Beast makes the opening handshake; from then on the end
// reads, answers and closes the WebSocket itself on top of the TLS stream: it reads a
// frame's head into a small buffer and its payload straight into the relay frame,
// unmasks it in place and hands each message on at once, going on without waiting while
// bytes have come and the read-ahead window allows.
class WsEnd final : public RelayConnection<WsEnd> {
 public:
  WsEnd(TlsStream stream, std::shared_ptr<RelayHub> hub, std::string remote)
      : RelayConnection(stream.get_executor(), hub, std::move(remote)),
        ws_(std::move(stream)),
        tls_(ws_.next_layer()),
        idle_timeout_(hub->settings().ws_idle_timeout),
        idle_timer_(ws_.get_executor()) {}

  // Runs on the end's I/O thread.
  void start(Request request, std::unique_ptr<ConnectionGate::Place> place) {
    take_place(std::move(place));
    request_ = std::move(request);
    // The WebSocket stream times the opening handshake only; an open connection's idle
    // time-out and its closing handshake are kept by watch_idle.
    beast::get_lowest_layer(ws_).expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(http::field::server, "tessary-server");
    }));
    arm_join_timer();
    ws_.async_accept(request_, [self = shared_from_this()](error_code ec) {
      if (ec) return self->finish();
      // The stream keeps no timer from here on (it would close the socket itself, while
      // a peer's thread may be sending on it, see write_now).
      websocket::stream_base::timeout none;
      none.handshake_timeout = websocket::stream_base::none();
      none.idle_timeout = websocket::stream_base::none();
      none.keep_alive_pings = false;
      self->ws_.set_option(none);
      self->state_ = State::Open;
      self->quiet_since_ = Clock::now();
      self->watch_idle();
      self->read_next();
    });
  }

  // Cuts the connection at once (its place went to a newcomer).
  void stop() {
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->finish(); });
  }

 private:
  friend class RelayConnection<WsEnd>;

  // Up to a megabyte ahead (16 frames of 64 KiB): one thread reads and decrypts while
  // the peer's encrypts and sends, each about as busy as the other, and with only a
  // few frames between them each often waited for the other to wake up.
  static constexpr FrameCredit::Window kCreditWindow{16, 1024 * 1024};

  auto executor() { return ws_.get_executor(); }

  enum class State {
    Opening,  // the opening handshake
    Open,
    Closing,  // our close frame is sent; the peer's is awaited
    Ending,   // the close frames are exchanged or the connection failed: TLS closes
  };

  // What the reader is reading.
  enum class Part { Head, Control, Payload };

  // The relay asks for the next message (from handle_frame, or when the read-ahead
  // window has room again). Reading goes on from where it stood; when it is running or
  // waiting already, it simply does not stop at the next message.
  void read_next() {
    wanted_ = true;
    if (!reading_busy()) run();
  }

  bool reading_busy() const { return in_run_ || waiting_input_ || waiting_pong_ || turn_posted_; }

  bool may_read() const {
    return wanted_ && !waiting_pong_ && state_ != State::Ending && !finished();
  }

  // Reads and handles frames without waiting while bytes have come, until the relay
  // wants no more (its window is full), a wait starts, or the turn is over. `waited`:
  // bytes a wait brought are to be handled first.
  void run(bool waited = false) {
    in_run_ = true;
    std::size_t frames = 0;
    std::size_t bytes = 0;
    if (waited && take_what_was_read()) ++frames;
    while (may_read()) {
      // A sender that never pauses does not keep the thread from the other work on it
      // (the peer end's writes, timers).
      if (frames >= kFramesPerTurn || bytes >= kBytesPerTurn) {
        turn_posted_ = true;
        net::post(ws_.get_executor(), [self = shared_from_this()] {
          self->turn_posted_ = false;
          if (!self->finished()) self->run();
        });
        break;
      }
      const std::size_t read = read_target();
      if (read == kWaiting) break;
      bytes += read;
      if (take_what_was_read()) ++frames;
    }
    in_run_ = false;
  }

  static constexpr std::size_t kWaiting = SIZE_MAX;

  // The bytes the part being read still needs.
  std::span<std::uint8_t> target() {
    switch (part_) {
      case Part::Head:
        return {head_bytes_.data() + head_have_, head_need_ - head_have_};
      case Part::Control:
        return {control_.data() + control_have_, head_.payload_size - control_have_};
      case Part::Payload:
        break;
    }
    // The frame grows as the payload comes, never far ahead of it on the word of the
    // head alone.
    const std::size_t at = payload_start_ + payload_have_;
    const std::size_t end = payload_start_ + static_cast<std::size_t>(head_.payload_size);
    if (frame_.size() == at) frame_.resize(std::min(end, at + kPayloadStep));
    return {frame_.data() + at, frame_.size() - at};
  }

  // Counts `bytes` that came into target(): unmasked, and checked when they are text.
  void took(std::size_t bytes) {
    switch (part_) {
      case Part::Head:
        head_have_ += bytes;
        return;
      case Part::Control:
        control_have_ += bytes;
        return;
      case Part::Payload:
        break;
    }
    const std::span<std::uint8_t> piece(frame_.data() + payload_start_ + payload_have_, bytes);
    ws::unmask(piece, head_.mask, payload_have_);
    payload_have_ += bytes;
    if (text_ && state_ == State::Open && !utf8_.write(piece)) text_fault_ = true;
  }

  // Reads into target() what has come; returns the bytes read, or kWaiting when the
  // reader now waits (for the socket, or for the end of the connection).
  std::size_t read_target() {
    if (dry_) {
      wait_for_input();
      return kWaiting;
    }
    const auto read = tls_.read_now(target());
    took(read.bytes);
    if (read.records_wait) flush();
    switch (read.outcome) {
      case tls_detail::Outcome::Done:
        return read.bytes;
      case tls_detail::Outcome::NeedInput:
        // Nothing more comes without waiting; what did come may complete a part (a
        // head needs fewer bytes than were asked for when it is short or faulty).
        dry_ = true;
        return read.bytes;
      case tls_detail::Outcome::Closed:
      case tls_detail::Outcome::Failed:
        break;
    }
    // The peer's close_notify or a failure before a whole frame: the connection ends.
    if (read.records_wait) {
      tls_.async_flush([self = shared_from_this()](error_code) { self->end(); });
    } else {
      end();
    }
    return kWaiting;
  }

  void wait_for_input() {
    const std::span<std::uint8_t> into = target();
    waiting_input_ = true;
    tls_.async_read_some(net::buffer(into.data(), into.size()),
                         [self = shared_from_this()](error_code ec, std::size_t bytes) {
                           self->waiting_input_ = false;
                           self->dry_ = false;
                           if (self->finished()) return;
                           if (ec) return self->end();
                           self->took(bytes);
                           self->run(true);
                         });
  }

  // Acts on what the part being read has so far. False while the part is incomplete
  // or when it was a head; true when a whole frame was handled.
  bool take_what_was_read() {
    switch (part_) {
      case Part::Head:
        return take_head();
      case Part::Control:
        if (control_have_ < head_.payload_size) return false;
        ws::unmask({control_.data(), control_have_}, head_.mask, 0);
        on_control({control_.data(), control_have_});
        part_ = Part::Head;
        return true;
      case Part::Payload:
        break;
    }
    if (text_fault_) {
      fail(ws::CloseCode::BadPayload);
      return true;
    }
    if (payload_have_ < head_.payload_size) return false;
    part_ = Part::Head;
    payload_start_ += payload_have_;
    if (!head_.fin) return true;
    on_message();
    return true;
  }

  bool take_head() {
    if (head_have_ < 2) return false;
    const auto read = ws::read_client_head({head_bytes_.data(), head_have_});
    switch (read.status) {
      case ws::HeadRead::Status::NeedMore:
        head_need_ = read.need;
        return false;
      case ws::HeadRead::Status::Fault:
        fail(read.fault);
        return true;
      case ws::HeadRead::Status::Complete:
        break;
    }
    head_ = read.head;
    head_have_ = 0;
    head_need_ = kShortestHead;
    // Nothing but a join is read before the join has been accepted.
    rules_.set_max_message(joined() ? ty::protocol::kMaxCarrierRecord : kMaxJoinFrame);
    if (const auto fault = rules_.admit(head_)) {
      fail(*fault);
      return true;
    }
    if (ws::is_control(head_.opcode)) {
      control_have_ = 0;
      part_ = Part::Control;
      return take_what_was_read();
    }
    if (head_.opcode != ws::Opcode::Continuation) {
      // The first frame of a message.
      if (frame_.capacity() == 0) frame_ = frame_pool::take();
      frame_.clear();
      payload_start_ = 0;
      text_ = head_.opcode == ws::Opcode::Text;
      text_fault_ = false;
      utf8_.reset();
    }
    payload_have_ = 0;
    part_ = Part::Payload;
    return take_what_was_read();
  }

  // A whole message: binary ones are the relay's frames, text ones are skipped.
  void on_message() {
    frame_.resize(payload_start_);
    ++received_;
    if (state_ != State::Open) return;  // after our close frame, messages are dropped
    if (text_) {
      if (!utf8_.finish()) fail(ws::CloseCode::BadPayload);
      return;
    }
    // The relay asks for the next message itself, as long as its window allows.
    wanted_ = false;
    on_frame(std::move(frame_));
    frame_ = {};
  }

  void on_control(std::span<const std::uint8_t> payload) {
    switch (head_.opcode) {
      case ws::Opcode::Ping:
        ++received_;
        if (state_ == State::Open) send_pong(payload);
        return;
      case ws::Opcode::Pong:
        ++received_;
        return;
      case ws::Opcode::Close:
        on_peer_close(payload);
        return;
      default:
        return;
    }
  }

  // The pong goes out before anything more is read, so that a peer that pings without
  // reading is held back by its own unread pongs.
  void send_pong(std::span<const std::uint8_t> payload) {
    waiting_pong_ = true;
    tls_.async_write_message(ws::server_head(ws::Opcode::Pong, payload.size()).span(), payload,
                             [self = shared_from_this()](error_code ec) {
                               self->waiting_pong_ = false;
                               if (self->finished()) return;
                               if (ec && self->state_ == State::Open) return self->end();
                               if (!self->reading_busy()) self->run();
                             });
  }

  // The peer's close frame: answered with one of ours (with the peer's code), unless
  // ours went first; then the TLS session is closed and the end leaves.
  void on_peer_close(std::span<const std::uint8_t> payload) {
    const auto read = ws::read_close_payload(payload);
    if (!read.ok) return fail(read.fault);
    ++received_;
    if (state_ == State::Closing) return close_tls();
    const auto code = read.code.value_or(static_cast<std::uint16_t>(ws::CloseCode::Normal));
    send_close({static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)});
    close_tls();
  }

  // A frame that breaks the protocol: our close frame with `code` (unless ours went
  // already), then the TLS session is closed and the end leaves.
  void fail(ws::CloseCode code) {
    if (state_ == State::Open) send_close(ws::close_payload(code));
    close_tls();
  }

  // Our close frame; nothing is written after it.
  void send_close(std::array<std::uint8_t, 2> payload) {
    tls_.async_write_last_message(ws::server_head(ws::Opcode::Close, payload.size()).span(),
                                  payload, [](error_code) {});
  }

  void close_tls() {
    state_ = State::Ending;
    wanted_ = false;
    tls_.stop_messages();
    tls_.async_shutdown([self = shared_from_this()](error_code) { self->end(); });
  }

  void flush() {
    tls_.async_flush([self = shared_from_this()](error_code) {});
  }

  std::size_t record_size(std::size_t frame_bytes) const {
    return ws::server_head(ws::Opcode::Binary, frame_bytes).size + frame_bytes;
  }

  // Called from the peer's reader with the lane held. A small frame is encrypted and
  // sent from the caller's thread when this end's TLS session is free at this moment
  // and nothing is on its way out, which spares the wake-up of this end's thread; what
  // the socket does not take goes out with this end's next send. Large frames are left
  // to this end's own thread, so that one thread decrypts while the other encrypts.
  // Returns 0 when the frame was taken, else the whole record (nothing was written).
  std::size_t write_now(std::span<const std::uint8_t> frame) {
    const std::size_t record = record_size(frame.size());
    if (frame.size() > kInlineMost) return record;
    const auto wrote =
        tls_.try_write_inline(ws::server_head(ws::Opcode::Binary, frame.size()).span(), frame);
    if (wrote.call_owner) {
      net::post(ws_.get_executor(), [self = shared_from_this()] {
        self->tls_.wake_writers();
        self->flush();
      });
    }
    return wrote.taken ? 0 : record;
  }

  // A frame is taken whole or not at all by write_now, so `written` is always 0. The
  // message's records are made in one step (a pong or ping written meanwhile goes before
  // or after it) and sent at once when the socket takes them; the next frame's write then
  // starts without a round through the thread's queue. Nothing follows our close frame:
  // the write fails once it is sent.
  template <class Done>
  void write_frame(const Frame& frame, std::size_t /*written*/, Done done) {
    if (state_ != State::Open) {
      return net::post(ws_.get_executor(),
                       [done = std::move(done)]() mutable { done(net::error::shut_down); });
    }
    const auto head = ws::server_head(ws::Opcode::Binary, frame.size());
    const auto wrote = tls_.write_message_now(head.span(), frame);
    if (!wrote.taken) {
      return tls_.async_write_message(
          head.span(), frame, [done = std::move(done)](error_code ec) mutable { done(ec); });
    }
    if (wrote.call_owner) {
      // The socket is full: the rest goes out with an asynchronous send.
      tls_.wake_writers();
      return tls_.async_flush([done = std::move(done)](error_code ec) mutable { done(ec); });
    }
    written_at_once(std::move(done));
  }

  // Completes a write that went out at once. Its completion starts the next write, which
  // may go out at once too: that one's completion waits here for this one to return, so
  // that a queue of frames is written in a loop, not in nested calls, and at most
  // kFramesPerTurn of them before other work on the thread has its turn.
  void written_at_once(std::move_only_function<void(error_code)> done) {
    if (completing_) {
      next_completion_ = std::move(done);
      return;
    }
    completing_ = true;
    for (std::size_t written = 0; done; ++written) {
      if (written == kFramesPerTurn) {
        net::post(ws_.get_executor(), [done = std::move(done)]() mutable { done({}); });
        break;
      }
      done({});
      done = std::exchange(next_completion_, nullptr);
    }
    completing_ = false;
  }

  // Our goodbye: a close frame (normal closure). The reader ends the connection once the
  // peer's close frame and the TLS close have come, and the closing time-out when they do
  // not, so `done` is not kept (it would keep the end alive). Messages that come
  // meanwhile are read and dropped, whatever the read-ahead window says.
  template <class Done>
  void write_close(Done /*done*/) {
    if (state_ != State::Open) return;  // closing already: that ends the connection
    state_ = State::Closing;
    send_close(ws::close_payload(ws::CloseCode::Normal));
    read_next();
  }

  using Clock = std::chrono::steady_clock;

  // Looks sixty times per idle time-out (every 5 s by default) whether anything arrived:
  // after half of it in silence the peer is pinged, after the other half in silence the
  // connection is cut (its read then fails and the end leaves).
  void watch_idle() {
    idle_timer_.expires_after(
        std::max<Clock::duration>(idle_timeout_ / 60, std::chrono::milliseconds(1)));
    idle_timer_.async_wait([weak = this->weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->finished()) return;
      self->on_idle_check();
    });
  }

  void on_idle_check() {
    const auto now = Clock::now();
    if (state_ != State::Open) {
      // Closing: the closing handshake has as long as the opening one had (or half
      // the idle time-out when that is shorter).
      if (!closing_since_) closing_since_ = now;
      const std::chrono::milliseconds closing_timeout =
          std::min<std::chrono::milliseconds>(kClosingTimeout, idle_timeout_ / 2);
      if (now - *closing_since_ >= closing_timeout) return cut();
    } else if (received_ != received_seen_) {
      received_seen_ = received_;
      quiet_since_ = now;
      pinged_ = false;
    } else if (now - quiet_since_ >= idle_timeout_ / 2) {
      if (pinged_) return cut();
      pinged_ = true;
      quiet_since_ = now;
      if (!ping_in_flight_) {
        ping_in_flight_ = true;
        tls_.async_write_message(
            ws::server_head(ws::Opcode::Ping, 0).span(), {},
            [self = shared_from_this()](error_code) { self->ping_in_flight_ = false; });
      }
    }
    watch_idle();
  }

  // Shuts the connection down at once; the socket itself is closed with the object, so
  // that a peer's thread in write_now never sends on a descriptor that was reused.
  void cut() {
    error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    socket.cancel(ignored);
  }

  // The largest frame write_now sends from the peer's thread.
  static constexpr std::size_t kInlineMost = 4 * 1024;
  // As long as the opening handshake may take (the stream's suggested server setting).
  static constexpr std::chrono::seconds kClosingTimeout{30};
  // A client's frame head is at least this long (two bytes and the mask).
  static constexpr std::size_t kShortestHead = 6;
  // How far a frame's buffer grows ahead of the payload that has come.
  static constexpr std::size_t kPayloadStep = 256 * 1024;
  // Frames or bytes read in one turn on the thread before the end lets other work run.
  static constexpr std::size_t kFramesPerTurn = 16;
  static constexpr std::size_t kBytesPerTurn = 1024 * 1024;

  websocket::stream<TlsStream> ws_;  // for the opening handshake
  TlsStream& tls_;                   // ws_'s; also used by the peer's thread (write_now)
  const std::chrono::milliseconds idle_timeout_;
  net::steady_timer idle_timer_;
  State state_ = State::Opening;
  std::uint64_t received_ = 0;  // messages and control frames read
  std::uint64_t received_seen_ = 0;
  Clock::time_point quiet_since_{};
  std::optional<Clock::time_point> closing_since_;
  bool pinged_ = false;
  bool ping_in_flight_ = false;
  bool completing_ = false;  // in written_at_once
  // Of the write started meanwhile (a handler of one shared pointer is kept in place).
  std::move_only_function<void(error_code)> next_completion_;
  Request request_;

  // The reader.
  bool wanted_ = false;  // the relay takes the next message
  bool in_run_ = false;
  bool waiting_input_ = false;
  bool dry_ = false;  // the stream has nothing more without a wait
  bool waiting_pong_ = false;
  bool turn_posted_ = false;
  Part part_ = Part::Head;
  std::array<std::uint8_t, ws::kMaxHeadSize> head_bytes_{};
  std::size_t head_have_ = 0;
  std::size_t head_need_ = kShortestHead;
  ws::FrameHead head_;  // of the frame whose payload is read
  std::array<std::uint8_t, ws::kMaxControlPayload> control_{};
  std::size_t control_have_ = 0;
  ws::MessageRules rules_{kMaxJoinFrame};
  Frame frame_;                    // the message being read
  std::size_t payload_start_ = 0;  // of the frame being read, in frame_
  std::size_t payload_have_ = 0;   // of the frame being read
  bool text_ = false;              // the message is text: checked, then skipped
  bool text_fault_ = false;
  ws::Utf8Check utf8_;
};

}  // namespace

bool is_websocket_upgrade(const Request& request) {
  return websocket::is_upgrade(request);
}

struct WsRelayThreads::Worker {
  net::io_context io{1};
  net::executor_work_guard<net::io_context::executor_type> work{net::make_work_guard(io)};
  std::thread thread;
};

WsRelayThreads::WsRelayThreads(unsigned count, std::vector<int> cpus) : cpus_(std::move(cpus)) {
  for (unsigned i = 0; i < std::max(count, 1U); ++i) {
    auto worker = std::make_unique<Worker>();
    worker->thread = std::thread([&io = worker->io, cpus = std::span<const int>(cpus_), i] {
      (void)core::set_current_thread_name("ty-ws-relay");
      place_relay_thread(cpus, i);
      io.run();
    });
    workers_.push_back(std::move(worker));
  }
}

WsRelayThreads::~WsRelayThreads() {
  stop();
}

net::any_io_executor WsRelayThreads::next() {
  return workers_[next_.fetch_add(1) % workers_.size()]->io.get_executor();
}

void WsRelayThreads::stop() {
  if (stopped_.exchange(true)) return;
  for (auto& worker : workers_) {
    worker->work.reset();
    worker->io.stop();
  }
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

void start_ws_relay(TlsStream stream, Request request, std::shared_ptr<RelayHub> hub,
                    std::string remote, const std::shared_ptr<ConnectionGate>& gate,
                    WsRelayThreads& threads) {
  if (!stream.move_to(threads.next())) return;
  const auto executor = stream.get_executor();
  auto end = std::make_shared<WsEnd>(std::move(stream), std::move(hub), remote);
  auto place = gate->admit(remote, [weak = std::weak_ptr<WsEnd>(end)] {
    if (auto alive = weak.lock()) alive->stop();
  });
  if (!place) return;  // refused: the stream closes with the end
  // From here on the end is used on its own thread only.
  net::post(executor, [end = std::move(end), request = std::move(request),
                       place = std::move(place)]() mutable {
    end->start(std::move(request), std::move(place));
  });
}

}  // namespace ty::server
