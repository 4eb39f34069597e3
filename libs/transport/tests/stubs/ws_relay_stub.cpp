// The test WebSocket relay. The only translation unit of the tests that
// includes Boost.Beast.
#include <utility>

#include "ws_relay_stub.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace ty::transport::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Hides whether a connection runs over TLS, so that Impl can keep both kinds of Session in the
// same containers.
class StubSession {
 public:
  virtual ~StubSession() = default;
  virtual void enqueue(std::vector<std::uint8_t> message) = 0;
  virtual void kill() = 0;
};

// State shared by the stub object and its connections. A single thread runs io, so the handlers
// need no lock among themselves; calls from other threads use the atomics, or post to io when they
// touch the sessions.
struct WsRelayStub::Impl : std::enable_shared_from_this<WsRelayStub::Impl> {
  asio::io_context io{1};
  std::unique_ptr<asio::ssl::context> tls;
  tcp::acceptor acceptor{io};
  Options options;
  std::atomic<bool> paused{false};
  std::atomic<std::size_t> pings{0};
  std::atomic<std::size_t> closes{0};
  std::atomic<std::size_t> joins{0};
  std::atomic<std::size_t> forwarded{0};
  // Touched only on the I/O thread.
  std::map<std::string, std::weak_ptr<StubSession>> waiting;
  // Weak, so the list does not keep a finished connection open. Entries of finished ones stay in
  // the list and simply fail to lock.
  std::vector<std::weak_ptr<StubSession>> sessions;
  std::thread thread;

  void accept();
};

namespace {

// One connection, kept alive by its own pending handlers: each holds a shared_ptr, so the Session
// and its socket go once no operation is left. The usual path is start, accept, read_join, answer
// and then read_loop, while queued messages leave through write_next.
template <class Ws>
class Session final : public StubSession, public std::enable_shared_from_this<Session<Ws>> {
 public:
  static constexpr bool kSecure = !std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>;

  template <class... Layer>
  Session(std::shared_ptr<WsRelayStub::Impl> stub, Layer&&... layer)
      : stub_(std::move(stub)), retry_(stub_->io), ws_(std::forward<Layer>(layer)...) {}

  // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
  // object.
  void start() {
    ws_.read_message_max(400064);
    ws_.binary(true);
    ws_.auto_fragment(false);
    // Captures plain this because the stream stores the callback: a shared_ptr in it would make
    // the Session own itself and never go.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++stub_->pings;
    });
    if constexpr (kSecure) {
      ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                       [self = this->shared_from_this()](error_code ec) {
                                         if (!ec) self->accept();
                                       });
    } else {
      accept();
    }
  }

  void enqueue(std::vector<std::uint8_t> message) override {
    out_.push_back(std::move(message));
    forwarding_.push_back(false);
    write_next();
  }

  // Like enqueue, but marked so that write_next adds the message to the forwarded count.
  // Acknowledgements and messages from send_to_all stay uncounted.
  void forward(std::vector<std::uint8_t> message) {
    out_.push_back(std::move(message));
    forwarding_.push_back(true);
    write_next();
  }

  // Cuts the TCP connection without a WebSocket close frame. Pending operations then fail, which
  // lets the Session end.
  void kill() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  void accept() {
    ws_.async_accept([self = this->shared_from_this()](error_code ec) {
      if (!ec) self->read_join();
    });
  }

  void read_join() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (ec) return;
      // A text message is thrown away and the wait for a join goes on. The buffer is emptied first
      // because async_read appends to what is already there.
      if (!self->ws_.got_binary()) {
        self->buffer_.consume(self->buffer_.size());
        return self->read_join();
      }
      const auto data = self->buffer_.cdata();
      auto frame = ty::protocol::decode_relay_frame(
          {static_cast<const std::uint8_t*>(data.data()), data.size()});
      self->buffer_.consume(self->buffer_.size());
      const auto* join = frame ? std::get_if<ty::protocol::RelayJoin>(&*frame) : nullptr;
      // No further operation is started, so the last reference goes and the connection closes.
      if (join == nullptr) return;
      ++self->stub_->joins;
      self->answer(join->session_id);
    });
  }

  static std::vector<std::uint8_t> ack(ty::protocol::AckStatus status) {
    return {'R', 'R', 'A', '1', static_cast<std::uint8_t>(status)};
  }

  void answer(const std::string& session_id) {
    switch (stub_->options.answer) {
      case WsRelayStub::Answer::Silent:
        return read_loop();  // reads (and counts closes) but never answers
      case WsRelayStub::Answer::Refuse:
        enqueue(ack(stub_->options.refusal));
        return read_loop();
      case WsRelayStub::Answer::DataFirst: {
        const std::vector<std::uint8_t> payload{9};
        enqueue(*ty::protocol::encode_relay_data(ty::protocol::Role::Viewer, 1, payload));
        enqueue(ack(ty::protocol::AckStatus::Ok));
        return read_loop();
      }
      // These two writes bypass the queue and run as a chain, since the stream must be back in
      // binary mode before the acknowledgement is queued. The handlers hold session_id by value
      // because the decoded join it refers to is gone when they run.
      case WsRelayStub::Answer::TextAndPingFirst:
        ws_.text(true);
        ws_.async_write(asio::buffer(std::string_view("hello")),
                        [self = this->shared_from_this(), session_id](error_code ec, std::size_t) {
                          if (ec) return;
                          self->ws_.binary(true);
                          self->ws_.async_ping({}, [self, session_id](error_code ec) {
                            if (!ec) self->join_session(session_id);
                          });
                        });
        return;
      case WsRelayStub::Answer::Ok:
        return join_session(session_id);
    }
  }

  void join_session(const std::string& session_id) {
    // Queued before the two ends are linked, so no forwarded message can get ahead of the
    // acknowledgement.
    enqueue(ack(ty::protocol::AckStatus::Ok));
    auto& waiting = stub_->waiting;
    auto found = waiting.find(session_id);
    if (found != waiting.end()) {
      if (auto other = found->second.lock()) {
        peer_ = other;
        // The cast holds because tls is set before the first accept and does not change, so both
        // ends of one stub have the same Session type. The links are weak in both directions, or
        // the two ends would keep each other alive.
        static_cast<Session*>(other.get())->peer_ = this->shared_from_this();
      }
      waiting.erase(found);
    } else {
      // Until a second end joins and sets peer_, read_loop reads what this end sends and drops it.
      waiting[session_id] = this->shared_from_this();
    }
    read_loop();
  }

  void read_loop() {
    // The flag is looked at before each read, and every 5 ms while it is set. Data left unread
    // fills the socket buffers, which in the end holds the sender back.
    if (stub_->paused) {
      retry_.expires_after(std::chrono::milliseconds(5));
      retry_.async_wait([self = this->shared_from_this()](error_code ec) {
        if (!ec) self->read_loop();
      });
      return;
    }
    ws_.async_read(buffer_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (ec) {
        // Counts ends that finished with a WebSocket close; a cut TCP connection gives a different
        // error. In both cases the peer is cut too.
        if (ec == websocket::error::closed) ++self->stub_->closes;
        if (auto peer = self->peer_.lock()) peer->kill();
        return;
      }
      const auto data = self->buffer_.cdata();
      std::vector<std::uint8_t> message(
          static_cast<const std::uint8_t*>(data.data()),
          static_cast<const std::uint8_t*>(data.data()) + data.size());
      self->buffer_.consume(self->buffer_.size());
      if (auto peer = self->peer_.lock())
        static_cast<Session*>(peer.get())->forward(std::move(message));
      self->read_loop();
    });
  }

  void write_next() {
    // Beast allows one message write at a time, so later messages wait in out_. The front one must
    // stay there until the handler runs, because asio::buffer only points at its bytes; adding to
    // the back of a deque does not move it.
    if (writing_ || out_.empty()) return;
    writing_ = true;
    ws_.async_write(asio::buffer(out_.front()),
                    [self = this->shared_from_this()](error_code ec, std::size_t) {
                      self->writing_ = false;
                      if (ec) return;
                      if (self->forwarding_.front()) ++self->stub_->forwarded;
                      self->out_.pop_front();
                      self->forwarding_.pop_front();
                      self->write_next();
                    });
  }

  std::shared_ptr<WsRelayStub::Impl> stub_;
  asio::steady_timer retry_;
  Ws ws_;
  beast::flat_buffer buffer_;
  std::deque<std::vector<std::uint8_t>> out_;
  std::deque<bool> forwarding_;  // per queued message: passed on from the peer
  bool writing_ = false;
  std::weak_ptr<StubSession> peer_;
};

}  // namespace

void WsRelayStub::Impl::accept() {
  acceptor.async_accept([self = shared_from_this()](error_code ec, tcp::socket socket) {
    if (ec) return;
    socket.set_option(tcp::no_delay(true));
    std::shared_ptr<StubSession> session;
    if (self->tls) {
      using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
      auto made =
          std::make_shared<Session<Ws>>(self, beast::tcp_stream(std::move(socket)), *self->tls);
      made->start();
      session = made;
    } else {
      using Ws = websocket::stream<beast::tcp_stream>;
      auto made = std::make_shared<Session<Ws>>(self, beast::tcp_stream(std::move(socket)));
      made->start();
      session = made;
    }
    self->sessions.push_back(session);
    self->accept();
  });
}

WsRelayStub::WsRelayStub(const ty::testing::TlsCredentials* credentials, Options options)
    : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
  if (credentials != nullptr) {
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(credentials->certificate_pem));
    impl_->tls->use_private_key(asio::buffer(credentials->private_key_pem),
                                asio::ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Started before the thread, because io.run() returns as soon as there is no work; the pending
  // accept keeps it running.
  impl_->accept();
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

// stop() makes run() return even with operations pending, so the join does not wait for clients
// that stay connected.
WsRelayStub::~WsRelayStub() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t WsRelayStub::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string WsRelayStub::url(std::string_view host) const {
  return std::string(impl_->tls ? "wss://" : "ws://") + std::string(host) + ":" +
         std::to_string(port()) + "/v1/relay";
}

// Posted because the session list belongs to the I/O thread. The call can return before the
// connections are cut.
void WsRelayStub::kill_connections() {
  asio::post(impl_->io, [impl = impl_] {
    for (auto& weak : impl->sessions)
      if (auto session = weak.lock()) session->kill();
  });
}

void WsRelayStub::pause_reading(bool paused) {
  impl_->paused = paused;
}

void WsRelayStub::send_to_all(std::vector<std::uint8_t> message) {
  asio::post(impl_->io, [impl = impl_, message = std::move(message)] {
    for (auto& weak : impl->sessions)
      if (auto session = weak.lock()) session->enqueue(message);
  });
}

std::size_t WsRelayStub::forwarded() const {
  return impl_->forwarded;
}
std::size_t WsRelayStub::pings_received() const {
  return impl_->pings;
}
std::size_t WsRelayStub::closes_received() const {
  return impl_->closes;
}
std::size_t WsRelayStub::joins_received() const {
  return impl_->joins;
}

}  // namespace ty::transport::testing
