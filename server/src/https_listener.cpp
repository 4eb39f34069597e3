// The one translation unit that compiles Boost.Beast for the HTTP API.
#include <utility>

#include "accept_backoff.hpp"
#include "http_answer.hpp"
#include "https_listener.hpp"
#include "relay_ws.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ty/core/logging/log.hpp"

namespace ty::server {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

constexpr std::string_view kLogTarget = "ty_server::http";
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kDrainLimit = 1024 * 1024;

// TLS 1.2 offers only forward-secret AEAD suites (the widely used "intermediate"
// server profile); TLS 1.3's suites are all AEAD and stay as OpenSSL sets them.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

// Answers at most this big are written without counting against the reply budget.
constexpr std::size_t kSmallReply = 64 * 1024;

// The bytes of large answers being written, across all connections.
class ReplyBudget {
 public:
  explicit ReplyBudget(std::size_t limit) : limit_(limit) {}
  bool reserve(std::size_t bytes) {
    std::size_t now = used_.load();
    do {
      if (now + bytes > limit_) return false;
    } while (!used_.compare_exchange_weak(now, now + bytes));
    return true;
  }
  void release(std::size_t bytes) { used_.fetch_sub(bytes); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// Shared by the listener and its connections: counts live connections so that stop()
// can wait for them, and tells them to close once their answer is written.
struct ConnectionBook {
  explicit ConnectionBook(const ListenerConfig& config)
      : gate(ConnectionGate::create("https", config.limits)),
        ws_gate(ConnectionGate::create("websocket relay", config.ws_limits)),
        replies(config.reply_budget_bytes) {}
  std::mutex mutex;
  std::condition_variable all_closed;
  std::size_t live = 0;
  std::atomic<bool> draining{false};
  // Idle-close callbacks of live connections, run by stop().
  std::list<std::function<void()>> closers;
  std::shared_ptr<ConnectionGate> gate;
  std::shared_ptr<ConnectionGate> ws_gate;
  ReplyBudget replies;
  BoundedLog reply_log;
  // Where upgraded connections go; the listener owns them and stops them after its
  // workers.
  WsRelayThreads* ws_threads = nullptr;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, ssl::context& tls, RequestHandler& handler,
             const ListenerConfig& config, std::shared_ptr<ConnectionBook> book, std::string remote)
      : stream_(std::move(socket), tls),
        handler_(handler),
        config_(config),
        book_(std::move(book)),
        remote_(std::move(remote)),
        executor_(stream_.get_executor()) {}

  ~Connection() {
    if (reserved_ > 0) book_->replies.release(reserved_);
    place_.reset();
    std::lock_guard lock(book_->mutex);
    if (registered_) book_->closers.erase(closer_);
    --book_->live;
    book_->all_closed.notify_all();
  }

  // Closes the connection at once, whatever it is doing: it was the longest waiting
  // when a newcomer needed its place.
  void close_now() {
    if (upgraded_) return;
    net::post(executor_, [self = shared_from_this()] {
      if (self->upgraded_) return;
      beast::error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->stream_).cancel();
    });
  }

  // Called with the book's count already raised for this connection.
  void start(std::unique_ptr<ConnectionGate::Place> place) {
    place_ = std::move(place);
    {
      std::lock_guard lock(book_->mutex);
      closer_ = book_->closers.insert(book_->closers.end(), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->close_if_idle();
      });
      registered_ = true;
    }
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      beast::get_lowest_layer(self->stream_).expires_after(self->config_.handshake_timeout);
      self->stream_.async_handshake(ssl::stream_base::server,
                                    [self](beast::error_code ec) { self->on_handshake(ec); });
    });
  }

 private:
  void close_if_idle() {
    if (upgraded_) return;  // the stream now belongs to a relay connection
    net::post(executor_, [self = shared_from_this()] {
      if (self->idle_ || self->closing_) beast::get_lowest_layer(self->stream_).cancel();
    });
  }

  void on_handshake(beast::error_code ec) {
    if (ec) return;  // scanners and dropped clients: nothing to report
    read_header();
  }

  void read_header() {
    if (book_->draining) return shutdown();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The route's limit is set once the header is known (see on_header).
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    idle_ = true;
    // The first request must come soon after the handshake; later ones may wait a while,
    // and a waiting connection gives its place to a newcomer when the listener is full.
    if (requests_ > 0) place_->set_phase(ConnectionGate::Phase::Idle);
    beast::get_lowest_layer(stream_).expires_after(requests_ == 0 ? config_.head_timeout
                                                                  : config_.idle_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    idle_ = false;
    ++requests_;
    place_->set_phase(ConnectionGate::Phase::Working);
    if (ec) {
      if (ec == http::error::header_limit) return answer_and_close(431);
      return;  // closed, timed out or not HTTP
    }
    const auto& header = parser_->get();
    std::string_view target(header.target().data(), header.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    const std::string_view method(header.method_string().data(), header.method_string().size());
    const std::size_t limit = handler_.body_limit(method, path);
    if (auto length = parser_->content_length(); length && *length > limit) {
      // A modest body is read and dropped first, so that the client, still sending,
      // gets to see the refusal; a huge one is refused at once.
      if (*length > kDrainLimit) return answer_and_close(413);
      parser_->body_limit(*length);
      beast::get_lowest_layer(stream_).expires_after(config_.body_timeout);
      return http::async_read(stream_, buffer_, *parser_,
                              [self = shared_from_this()](beast::error_code, std::size_t) {
                                self->answer_and_close(413);
                              });
    }
    parser_->body_limit(limit);
    beast::get_lowest_layer(stream_).expires_after(config_.body_timeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    if (ec == http::error::body_limit) return answer_and_close(413);
    if (ec) return;
    auto message = parser_->release();
    parser_.reset();
    if (config_.relay && is_websocket_upgrade(message)) {
      const std::string_view target(message.target().data(), message.target().size());
      if (target.substr(0, target.find('?')) == kRelayPath) {
        // An upgrade counts against the address's request budget like any request.
        if (!handler_.allow_upgrade(remote_)) {
          return write(HttpResponse{429, R"({"code":"rate_limited"})"}, message.version(), false);
        }
        upgraded_ = true;
        place_.reset();  // the relay end takes a place among the relay's connections
        return start_ws_relay(std::move(stream_), std::move(message), config_.relay, remote_,
                              book_->ws_gate, *book_->ws_threads);
      }
    }

    HttpRequest request;
    request.method = std::string(message.method_string());
    const std::string_view target(message.target().data(), message.target().size());
    const auto question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos)
      request.query = std::string(target.substr(question + 1));
    request.body = std::move(message.body());
    if (auto it = message.find(http::field::authorization); it != message.end()) {
      request.authorization = std::string(it->value());
    }
    request.remote_address = remote_;

    const unsigned version = message.version();
    const bool keep_alive = message.keep_alive();
    // The answer may come from another thread (password checks): it is written on
    // this connection's worker.
    auto respond = [self = shared_from_this(), version, keep_alive](HttpResponse answer) {
      net::dispatch(self->executor_, [self, version, keep_alive, answer = std::move(answer)] {
        self->write(answer, version, keep_alive && !self->book_->draining);
      });
    };
    try {
      handler_.handle(request, std::move(respond));
    } catch (const std::exception& e) {
      core::log_error(kLogTarget, "request handler failed", {{"error", e.what()}});
      write(HttpResponse{500, R"({"code":"internal"})"}, version, false);
    }
  }

  void answer_and_close(unsigned status) {
    write(HttpResponse{status, R"({"code":"bad_request"})"}, 11, false);
  }

  void write(const HttpResponse& answer, unsigned version, bool keep_alive) {
    // A large answer is held in memory until the client has read it: all of them
    // together stay within the budget, and each must be read within the reply time.
    if (answer.body.size() > kSmallReply && !book_->replies.reserve(answer.body.size())) {
      refused_reply_log(answer.body.size());
      write_http_answer(reply_, 503, R"({"code":"busy"})", version, false);
      keep_alive = false;
    } else {
      if (answer.body.size() > kSmallReply) reserved_ = answer.body.size();
      write_http_answer(reply_, answer.status, answer.body, version, keep_alive);
    }
    beast::get_lowest_layer(stream_).expires_after(config_.reply_timeout);
    net::async_write(stream_, net::buffer(reply_),
                     [self = shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
                       // The buffer stays for the next answer unless a large one grew it.
                       if (self->reply_.capacity() > kSmallReply) std::string().swap(self->reply_);
                       if (self->reserved_ > 0) {
                         self->book_->replies.release(std::exchange(self->reserved_, 0));
                       }
                       if (ec) return;
                       if (keep_alive) return self->read_header();
                       self->shutdown();
                     });
  }

  void refused_reply_log(std::size_t bytes) {
    if (const auto count = book_->reply_log.admit(std::chrono::steady_clock::now()); count > 0) {
      core::log_warn(
          kLogTarget, "large answer refused: reply budget spent",
          {{"refused", count}, {"bytes", static_cast<std::uint64_t>(bytes)}, {"remote", remote_}});
    }
  }

  void shutdown() {
    if (book_->draining) {
      // Stopping: no waiting for the peer's close_notify.
      beast::error_code ignored;
      beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      return;
    }
    closing_ = true;
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) {
      beast::error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  TlsStream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string reply_;  // the answer being written; kept for the next one while small
  RequestHandler& handler_;
  const ListenerConfig& config_;
  std::shared_ptr<ConnectionBook> book_;
  std::string remote_;
  std::unique_ptr<ConnectionGate::Place> place_;
  std::size_t reserved_ = 0;    // bytes of the reply budget held by the answer in writing
  std::uint64_t requests_ = 0;  // request heads read so far
  bool idle_ = false;           // waiting for the next request
  bool closing_ = false;        // in the TLS close exchange
  bool registered_ = false;
  std::atomic<bool> upgraded_{false};  // stream_ was handed to the WebSocket relay
  net::any_io_executor executor_;      // its worker's executor, valid after the hand-over too
  std::list<std::function<void()>>::iterator closer_;
};

class Listener final : public HttpsListener {
 public:
  Listener(const ListenerConfig& config, RequestHandler& handler)
      : config_(config),
        handler_(handler),
        tls_(ssl::context::tls_server),
        contexts_(make_contexts(config.threads == 0 ? 1 : config.threads)),
        acceptor_(contexts_.front()->get_executor()),
        pause_(acceptor_.get_executor()),
        book_(std::make_shared<ConnectionBook>(config_)) {}

  ~Listener() override { stop(); }

  std::expected<void, std::string> open() {
    beast::error_code ec;
    tls_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                     ec);
    if (SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(tls_.native_handle(), kTls12Ciphers) != 1) {
      return std::unexpected(std::string("tls settings refused"));
    }
    tls_.use_certificate_chain_file(config_.cert_path.string(), ec);
    if (ec)
      return std::unexpected("certificate " + config_.cert_path.string() + ": " + ec.message());
    tls_.use_private_key_file(config_.key_path.string(), ssl::context::pem, ec);
    if (ec)
      return std::unexpected("private key " + config_.key_path.string() + ": " + ec.message());

    const auto address = net::ip::make_address(config_.address, ec);
    if (ec) return std::unexpected("listen address " + config_.address + ": " + ec.message());
    const tcp::endpoint endpoint(address, config_.port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      return std::unexpected("listen " + config_.address + ":" + std::to_string(config_.port) +
                             ": " + ec.message());
    }
    port_ = acceptor_.local_endpoint().port();
    if (config_.relay) {
      ws_threads_.emplace(kWsRelayThreads, config_.ws_relay_cpus);
      book_->ws_threads = &*ws_threads_;
    }
    accept();
    workers_.reserve(contexts_.size());
    for (auto& context : contexts_) {
      work_.push_back(net::make_work_guard(*context));
      workers_.emplace_back([io = context.get()] { io->run(); });
    }
    return {};
  }

  std::uint16_t port() const override { return port_; }

  void stop() override {
    if (stopped_.exchange(true)) return;
    book_->draining = true;
    net::post(acceptor_.get_executor(), [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      pause_.cancel();
    });
    // Run the closers outside the lock: a closer may hold the last reference to its
    // connection, whose destructor takes the lock.
    std::vector<std::function<void()>> closers;
    {
      std::lock_guard lock(book_->mutex);
      closers.assign(book_->closers.begin(), book_->closers.end());
    }
    for (auto& close_if_idle : closers) close_if_idle();
    closers.clear();
    std::unique_lock lock(book_->mutex);
    book_->all_closed.wait_for(lock, config_.drain_timeout, [this] { return book_->live == 0; });
    lock.unlock();
    work_.clear();
    for (auto& context : contexts_) context->stop();
    for (auto& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
    if (ws_threads_) ws_threads_->stop();
  }

 private:
  void accept() {
    // Connections go to the workers in turn; each stays on its worker's io_context.
    net::io_context& context = *contexts_[next_context_++ % contexts_.size()];
    acceptor_.async_accept(context, [this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
      if (!ec) {
        on_accept(std::move(socket));
      } else if (accept_resources_exhausted(ec)) {
        if (const auto count = accept_log_.admit(std::chrono::steady_clock::now()); count > 0) {
          core::log_warn(kLogTarget, "accept failed: out of descriptors or memory",
                         {{"error", ec.message()}, {"failures", count}});
        }
        pause_.expires_after(kAcceptPause);
        pause_.async_wait([this](beast::error_code waited) {
          if (!waited && acceptor_.is_open()) accept();
        });
        return;
      }
      accept();
    });
  }

  void on_accept(tcp::socket socket) {
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    const auto remote = socket.remote_endpoint(ec);
    if (ec || book_->draining) return;  // the socket closes as it goes out of scope
    {
      std::lock_guard lock(book_->mutex);
      ++book_->live;
    }
    auto connection = std::make_shared<Connection>(std::move(socket), tls_, handler_, config_,
                                                   book_, remote.address().to_string());
    auto place = book_->gate->admit(remote.address().to_string(),
                                    [weak = std::weak_ptr<Connection>(connection)] {
                                      if (auto alive = weak.lock()) alive->close_now();
                                    });
    if (!place) return;  // refused (and logged by the gate): the connection goes
    connection->start(std::move(place));
  }

  ListenerConfig config_;
  RequestHandler& handler_;
  // One io_context per worker thread, run by it alone: a connection's handlers never
  // run on two threads at once and need no strand, and the workers share no queue.
  static std::vector<std::unique_ptr<net::io_context>> make_contexts(unsigned count) {
    std::vector<std::unique_ptr<net::io_context>> contexts;
    for (unsigned i = 0; i < count; ++i) contexts.push_back(std::make_unique<net::io_context>(1));
    return contexts;
  }

  ssl::context tls_;
  std::vector<std::unique_ptr<net::io_context>> contexts_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::size_t next_context_ = 0;  // of the acceptor's handlers only
  tcp::acceptor acceptor_;
  net::steady_timer pause_;  // between accepts while descriptors are out
  BoundedLog accept_log_;
  std::shared_ptr<ConnectionBook> book_;
  std::vector<std::thread> workers_;
  std::optional<WsRelayThreads> ws_threads_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::expected<std::unique_ptr<HttpsListener>, std::string> HttpsListener::start(
    const ListenerConfig& config, RequestHandler& handler) {
  try {
    auto listener = std::make_unique<Listener>(config, handler);
    if (auto opened = listener->open(); !opened) return std::unexpected(opened.error());
    return std::unique_ptr<HttpsListener>(std::move(listener));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("listener: ") + e.what());
  }
}

}  // namespace ty::server
