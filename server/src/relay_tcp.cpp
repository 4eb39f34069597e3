// The TCP relay on Asio (no Beast: plain TCP with length-prefixed records).
#include <utility>

#include "relay_tcp.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "accept_backoff.hpp"
#include "relay_connection.hpp"
#include "ty/core/logging/log.hpp"
#include "ty/core/thread_name.hpp"
#include "ty/protocol/carrier.hpp"

namespace ty::server {
namespace {

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

class TcpEnd final : public RelayConnection<TcpEnd> {
 public:
  TcpEnd(tcp::socket socket, std::shared_ptr<RelayHub> hub, std::string remote)
      : RelayConnection(socket.get_executor(), std::move(hub), std::move(remote)),
        socket_(std::move(socket)) {}

  void start(std::unique_ptr<ConnectionGate::Place> place) {
    take_place(std::move(place));
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      self->arm_join_timer();
      self->read_next();
    });
  }

  // Cuts the connection at once (the relay is stopping).
  void stop() {
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->finish(); });
  }

 private:
  friend class RelayConnection<TcpEnd>;

  tcp::socket::executor_type executor() { return socket_.get_executor(); }

  // One carrier record: the length, then that many bytes. Before the join has been
  // accepted nothing larger than a join is read; the frame's buffer grows as its bytes
  // arrive, never ahead of them on the word of the length alone.
  void read_next() {
    net::async_read(
        socket_, net::buffer(length_), [self = shared_from_this()](error_code ec, std::size_t) {
          if (ec) return self->end();
          const auto& b = self->length_;
          const std::uint32_t length = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                       (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
          const std::size_t limit =
              self->joined() ? ty::protocol::kMaxCarrierRecord : kMaxJoinFrame;
          if (length == 0 || length > limit) return self->end();
          self->expected_ = length;
          self->body_ = frame_pool::take();
          self->read_body();
        });
  }

  void read_body() {
    const std::size_t have = body_.size();
    const std::size_t step = std::min(expected_ - have, kReadStep);
    body_.resize(have + step);
    net::async_read(socket_, net::buffer(body_.data() + have, step),
                    [self = shared_from_this()](error_code ec, std::size_t) {
                      if (ec) return self->end();
                      if (self->body_.size() < self->expected_) return self->read_body();
                      self->on_frame(std::exchange(self->body_, {}));
                    });
  }

  // The record's length and the frame go out in one write, the frame from where it is.
  template <class Done>
  void write_frame(const Frame& frame, Done done) {
    // The hub passes on only frames read within the carrier limit.
    if (frame.empty() || frame.size() > ty::protocol::kMaxCarrierRecord) {
      return done(make_error_code(boost::system::errc::message_size));
    }
    const auto length = static_cast<std::uint32_t>(frame.size());
    header_ = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
               static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    const std::array<net::const_buffer, 2> record = {net::buffer(header_), net::buffer(frame)};
    net::async_write(socket_, record,
                     [done = std::move(done)](error_code ec, std::size_t) mutable { done(ec); });
  }

  // A TCP relay link has no goodbye frame: closing the socket is the goodbye.
  template <class Done>
  void write_close(Done done) {
    done();
  }

  void cut() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  // A 64 KiB payload with its frame header fits in one step.
  static constexpr std::size_t kReadStep = 128 * 1024;
  std::array<std::uint8_t, 4> length_{};
  std::size_t expected_ = 0;  // the record's length
  Frame body_;
  std::array<std::uint8_t, 4> header_{};  // the length of the record being written
};

class Relay final : public TcpRelay {
 public:
  Relay(std::shared_ptr<RelayHub> hub, ConnectionLimits limits)
      : hub_(std::move(hub)),
        gate_(ConnectionGate::create("tcp relay", limits)),
        acceptor_(net::make_strand(io_)),
        pause_(acceptor_.get_executor()) {}
  ~Relay() override { stop(); }

  std::expected<void, std::string> open(const std::string& address, std::uint16_t port,
                                        unsigned threads) {
    error_code ec;
    const auto ip = net::ip::make_address(address, ec);
    if (ec) return std::unexpected("tcp relay address " + address + ": " + ec.message());
    const tcp::endpoint endpoint(ip, port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec)
      return std::unexpected("tcp relay listen " + address + ":" + std::to_string(port) + ": " +
                             ec.message());
    port_ = acceptor_.local_endpoint().port();
    accept();
    for (unsigned i = 0; i < std::max(threads, 1U); ++i) {
      workers_.emplace_back([this] {
        (void)core::set_current_thread_name("ty-tcp-relay");
        io_.run();
      });
    }
    return {};
  }

  std::uint16_t port() const override { return port_; }

  void stop() override {
    if (stopped_.exchange(true)) return;
    net::post(acceptor_.get_executor(), [this] {
      error_code ignored;
      acceptor_.close(ignored);
      pause_.cancel();
      for (auto& weak : ends_) {
        if (auto end = weak.lock()) end->stop();
      }
    });
    work_.reset();
    io_.stop();
    for (auto& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
  }

 private:
  void accept() {
    acceptor_.async_accept(net::make_strand(io_), [this](error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
      if (!ec) {
        on_accept(std::move(socket));
      } else if (accept_resources_exhausted(ec)) {
        if (const auto count = accept_log_.admit(std::chrono::steady_clock::now()); count > 0) {
          core::log_warn("ty_server::relay", "accept failed: out of descriptors or memory",
                         {{"error", ec.message()}, {"failures", count}});
        }
        pause_.expires_after(kAcceptPause);
        pause_.async_wait([this](error_code waited) {
          if (!waited && acceptor_.is_open()) accept();
        });
        return;
      }
      accept();
    });
  }

  void on_accept(tcp::socket socket) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return;
    std::erase_if(ends_, [](const std::weak_ptr<TcpEnd>& weak) { return weak.expired(); });
    auto end = std::make_shared<TcpEnd>(std::move(socket), hub_, remote.address().to_string());
    auto place = gate_->admit(remote.address().to_string(), [weak = std::weak_ptr<TcpEnd>(end)] {
      if (auto alive = weak.lock()) alive->stop();
    });
    if (!place) return;  // refused (and logged by the gate)
    ends_.push_back(end);
    end->start(std::move(place));
  }

  std::shared_ptr<RelayHub> hub_;
  std::shared_ptr<ConnectionGate> gate_;
  net::io_context io_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_{
      net::make_work_guard(io_)};
  tcp::acceptor acceptor_;
  net::steady_timer pause_;  // between accepts while descriptors are out
  BoundedLog accept_log_;
  std::vector<std::weak_ptr<TcpEnd>> ends_;  // touched only on the acceptor's strand
  std::vector<std::thread> workers_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::expected<std::unique_ptr<TcpRelay>, std::string> TcpRelay::start(const std::string& address,
                                                                      std::uint16_t port,
                                                                      unsigned threads,
                                                                      std::shared_ptr<RelayHub> hub,
                                                                      ConnectionLimits limits) {
  try {
    auto relay = std::make_unique<Relay>(std::move(hub), limits);
    if (auto opened = relay->open(address, port, threads); !opened)
      return std::unexpected(opened.error());
    core::log_info("ty_server::relay", "tcp relay listening",
                   {{"address", address}, {"port", unsigned{relay->port()}}});
    return std::unique_ptr<TcpRelay>(std::move(relay));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("tcp relay: ") + e.what());
  }
}

}  // namespace ty::server
