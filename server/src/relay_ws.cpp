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
#include <optional>
#include <thread>
#include <vector>

#include "relay_connection.hpp"
#include "ty/core/thread_name.hpp"
#include "ty/protocol/carrier.hpp"

namespace ty::server {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using error_code = boost::system::error_code;
using Request = http::request<http::string_body>;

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
    // The WebSocket stream times its opening and closing handshakes from here on; an
    // open connection's idle time-out is kept by watch_idle, which does not re-arm a
    // timer for every message as the stream's own idle timer would.
    beast::get_lowest_layer(ws_).expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    // Pings, pongs and closes from the peer count as activity, as messages do. Once the
    // peer's close has come, the stream answers it: no frame may follow.
    ws_.control_callback([this](websocket::frame_type type, beast::string_view) {
      ++received_;
      if (type == websocket::frame_type::close) tls_.stop_messages();
    });
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(http::field::server, "tessary-server");
    }));
    // Nothing but a join is read before the join has been accepted.
    ws_.read_message_max(kMaxJoinFrame);
    // The stream itself writes only control frames; messages are framed by
    // write_frame and write_now.
    arm_join_timer();
    ws_.async_accept(request_, [self = shared_from_this()](error_code ec) {
      if (ec) return self->finish();
      // From here on the stream keeps no timer: the closing handshake is timed by
      // watch_idle too, so that the stream never closes the socket itself (a peer's
      // thread may be sending on it, see write_now).
      websocket::stream_base::timeout none;
      none.handshake_timeout = websocket::stream_base::none();
      none.idle_timeout = websocket::stream_base::none();
      none.keep_alive_pings = false;
      self->ws_.set_option(none);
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

  // One binary message; text messages are skipped (control frames never show here).
  void read_next() {
    if (joined()) ws_.read_message_max(ty::protocol::kMaxCarrierRecord);
    // The message is read straight into the frame that the hub passes on.
    frame_ = frame_pool::take();
    buffer_.emplace(frame_);
    ws_.async_read(*buffer_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->end();
      ++self->received_;
      if (!self->ws_.got_binary()) {
        self->frame_.clear();
        return self->read_next();
      }
      self->on_frame(std::move(self->frame_));
    });
  }

  // The head of a binary message from the server: one unmasked, final frame.
  struct FrameHeader {
    std::array<std::uint8_t, 10> bytes{};
    std::size_t size = 0;
    std::span<const std::uint8_t> span() const { return {bytes.data(), size}; }
  };

  static FrameHeader frame_header(std::size_t payload) {
    FrameHeader header;
    header.bytes[0] = 0x82;  // final, binary
    if (payload < 126) {
      header.bytes[1] = static_cast<std::uint8_t>(payload);
      header.size = 2;
    } else if (payload <= 0xFFFF) {
      header.bytes[1] = 126;
      header.bytes[2] = static_cast<std::uint8_t>(payload >> 8);
      header.bytes[3] = static_cast<std::uint8_t>(payload);
      header.size = 4;
    } else {
      header.bytes[1] = 127;
      for (std::size_t i = 0; i < 8; ++i) {
        header.bytes[2 + i] =
            static_cast<std::uint8_t>(static_cast<std::uint64_t>(payload) >> (56 - 8 * i));
      }
      header.size = 10;
    }
    return header;
  }

  std::size_t record_size(std::size_t frame_bytes) const {
    return frame_header(frame_bytes).size + frame_bytes;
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
    const auto wrote = tls_.try_write_inline(frame_header(frame.size()).span(), frame);
    if (wrote.call_owner) {
      net::post(ws_.get_executor(), [self = shared_from_this()] {
        self->tls_.wake_writers();
        self->tls_.async_flush([self](error_code) {});
      });
    }
    return wrote.taken ? 0 : record;
  }

  // A frame is taken whole or not at all by write_now, so `written` is always 0. The
  // message is framed here and its records made in one step (the stream's own write
  // would hand the TLS layer 64 KiB at a time, each piece its own send); a pong or
  // ping of the stream written meanwhile goes before or after it. Nothing follows the
  // stream's close frame: once the peer's close came (stop_messages) or the stream
  // failed the connection, the write fails.
  template <class Done>
  void write_frame(const Frame& frame, std::size_t /*written*/, Done done) {
    if (!ws_.is_open()) {
      return net::post(ws_.get_executor(),
                       [done = std::move(done)]() mutable { done(websocket::error::closed); });
    }
    tls_.async_write_message(frame_header(frame.size()).span(), frame,
                             [done = std::move(done)](error_code ec) mutable { done(ec); });
  }

  template <class Done>
  void write_close(Done done) {
    ws_.async_close(websocket::close_code::normal,
                    [done = std::move(done)](error_code) mutable { done(); });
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
    if (!ws_.is_open()) {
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
        ws_.async_ping({},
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

  websocket::stream<TlsStream> ws_;
  TlsStream& tls_;  // ws_'s, for the peer's thread
  const std::chrono::milliseconds idle_timeout_;
  net::steady_timer idle_timer_;
  std::uint64_t received_ = 0;  // messages and control frames read
  std::uint64_t received_seen_ = 0;
  Clock::time_point quiet_since_{};
  std::optional<Clock::time_point> closing_since_;
  bool pinged_ = false;
  bool ping_in_flight_ = false;
  Request request_;
  Frame frame_;  // the message being read
  // frame_ as the stream's read buffer; made anew for each message.
  std::optional<net::dynamic_vector_buffer<std::uint8_t, Frame::allocator_type>> buffer_;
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

WsRelayThreads::WsRelayThreads(unsigned count) {
  for (unsigned i = 0; i < std::max(count, 1U); ++i) {
    auto worker = std::make_unique<Worker>();
    worker->thread = std::thread([&io = worker->io] {
      (void)core::set_current_thread_name("ty-ws-relay");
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
