// The TCP relay on Asio (no Beast: plain TCP with length-prefixed records).
#include <utility>

#include "relay_tcp.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <span>
#include <thread>
#include <vector>

#include "accept_backoff.hpp"
#include "relay_connection.hpp"
#include "relay_cpus.hpp"
#include "ty/core/logging/log.hpp"
#include "ty/core/thread_name.hpp"
#include "ty/protocol/carrier.hpp"

namespace ty::server {
namespace {

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

// The read buffers of one I/O thread, used on that thread only. An end holds one only
// while bytes in it wait to be handled, so an idle connection holds none.
class ReadBuffers {
 public:
  // A buffer sized as it was when given back (its bytes are overwritten by reads).
  Frame take() {
    if (kept_.empty()) return {};
    Frame buffer = std::move(kept_.back());
    kept_.pop_back();
    return buffer;
  }
  void give(Frame&& buffer) {
    if (buffer.capacity() != 0 && kept_.size() < kKept) kept_.push_back(std::move(buffer));
  }

 private:
  static constexpr std::size_t kKept = 16;
  std::vector<Frame> kept_;
};

class TcpEnd final : public RelayConnection<TcpEnd> {
 public:
  TcpEnd(tcp::socket socket, std::shared_ptr<ReadBuffers> buffers, std::shared_ptr<RelayHub> hub,
         std::string remote)
      : RelayConnection(socket.get_executor(), std::move(hub), std::move(remote)),
        socket_(std::move(socket)),
        fd_(socket_.native_handle()),
        buffers_(std::move(buffers)) {}

  void start(std::unique_ptr<ConnectionGate::Place> place) {
    take_place(std::move(place));
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      error_code ec;
      self->socket_.non_blocking(true, ec);
      if (ec) return self->finish();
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

  // A few frames ahead: a frame that has to wait is copied out of the read buffer, and
  // reading further ahead (16 frames) made the relay slower, not faster.
  static constexpr FrameCredit::Window kCreditWindow{};

  tcp::socket::executor_type executor() { return socket_.get_executor(); }

  // Hands the next whole carrier record (a 32-bit big-endian length, then the frame)
  // to on_record, reading or waiting for bytes first when the buffer holds none.
  // on_record calls read_next again to go on: that call only asks this loop for one
  // more round, so a buffer full of small records does not deepen the stack.
  void read_next() {
    if (in_loop_) {
      more_ = true;
      return;
    }
    in_loop_ = true;
    reads_this_turn_ = 0;
    do {
      more_ = false;
      step();
    } while (more_ && !finished());
    in_loop_ = false;
  }

  void step() {
    const std::size_t have = end_ - begin_;
    std::size_t need = kHeader;
    if (have >= kHeader) {
      const auto length = ty::protocol::carrier_record_length(
          std::span<const std::uint8_t, kHeader>(in_.data() + begin_, kHeader));
      // Before the join has been accepted nothing larger than a join is read.
      if (!length || (!joined() && *length > kMaxJoinFrame)) return end();
      need = kHeader + std::size_t{*length};
      if (have >= need) {
        const std::span<const std::uint8_t> record(in_.data() + begin_ + kHeader, *length);
        begin_ += need;
        if (begin_ == end_) begin_ = end_ = 0;  // the record's bytes stay until the next read
        on_record(record);
        return;
      }
    }
    receive(need);
  }

  // Reads what the socket has into the buffer (the record being read needs `need`
  // bytes from its start), or waits until it has something.
  void receive(std::size_t need) {
    if (drained_) return wait();
    // A sender that never pauses does not keep the thread from its other connections.
    if (++reads_this_turn_ > kReadsPerTurn) {
      net::post(socket_.get_executor(), [self = shared_from_this()] {
        if (!self->finished()) self->read_next();
      });
      return;
    }
    if (in_.capacity() == 0) in_ = buffers_->take();
    if (begin_ > 0) {
      std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    // The buffer grows past its usual size as a large record's bytes arrive, never
    // ahead of them on the word of the length alone.
    const std::size_t usual = joined() ? kReadBuffer : kHeader + kMaxJoinFrame;
    const std::size_t size = std::max(usual, std::min(need, end_ + kReadStep));
    if (in_.size() < size) in_.resize(size);
    const std::size_t room = in_.size() - end_;
    error_code ec;
    const std::size_t got = socket_.read_some(net::buffer(in_.data() + end_, room), ec);
    if (ec == net::error::would_block) return wait();
    if (ec) return end();
    end_ += got;
    drained_ = got < room;  // a short read emptied the socket
    more_ = true;
  }

  void wait() {
    drained_ = false;
    if (begin_ == end_ && in_.capacity() != 0) {
      buffers_->give(std::move(in_));
      in_ = {};
      begin_ = end_ = 0;
    }
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (self->finished()) return;
      if (ec) return self->end();
      self->read_next();
    });
  }

  std::size_t record_size(std::size_t frame_bytes) const { return kHeader + frame_bytes; }

  // Called from the peer's reader with the lane held: the record's length and frame in
  // one send that never waits. The socket is only shut down, never closed, before the
  // object goes, so its descriptor stays this connection's while any thread uses it.
  std::size_t write_now(std::span<const std::uint8_t> frame) {
    const std::size_t record = record_size(frame.size());
    if (frame.empty() || frame.size() > ty::protocol::kMaxCarrierRecord) return record;
    auto header = ty::protocol::carrier_header(static_cast<std::uint32_t>(frame.size()));
    iovec parts[2] = {{header.data(), header.size()},
                      {const_cast<std::uint8_t*>(frame.data()), frame.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    const ssize_t sent = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent <= 0) return record;
    return record - static_cast<std::size_t>(sent);
  }

  // The record's length and the frame go out in one write, the frame from where it is,
  // after the first `written` bytes of the record.
  template <class Done>
  void write_frame(const Frame& frame, std::size_t written, Done done) {
    // The hub passes on only frames read within the carrier limit.
    if (frame.empty() || frame.size() > ty::protocol::kMaxCarrierRecord) {
      return done(make_error_code(boost::system::errc::message_size));
    }
    header_ = ty::protocol::carrier_header(static_cast<std::uint32_t>(frame.size()));
    const std::size_t in_header = std::min(written, header_.size());
    const std::array<net::const_buffer, 2> record = {net::buffer(header_) + in_header,
                                                     net::buffer(frame) + (written - in_header)};
    net::async_write(socket_, record,
                     [done = std::move(done)](error_code ec, std::size_t) mutable { done(ec); });
  }

  // A TCP relay link has no goodbye frame: closing the socket is the goodbye.
  template <class Done>
  void write_close(Done done) {
    done();
  }

  // Shuts the connection down at once; the descriptor itself is closed with the object
  // (see write_now).
  void cut() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.cancel(ignored);
  }

  static constexpr std::size_t kHeader = ty::protocol::kCarrierHeaderSize;
  // Records are read this many bytes at a time (several at once when they are small).
  static constexpr std::size_t kReadBuffer = 256 * 1024;
  // How far the buffer grows ahead of the bytes of a record larger than it.
  static constexpr std::size_t kReadStep = 128 * 1024;
  // Reads in one turn on the thread before the connection lets the others run.
  static constexpr int kReadsPerTurn = 4;

  tcp::socket socket_;
  const int fd_;
  std::shared_ptr<ReadBuffers> buffers_;
  Frame in_;  // bytes read and not yet handled: [begin_, end_)
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool drained_ = false;  // the last read found the socket empty
  bool in_loop_ = false;
  bool more_ = false;
  int reads_this_turn_ = 0;
  std::array<std::uint8_t, kHeader> header_{};  // the length of the record being written
};

// One I/O thread with an io_context of its own: a connection's handlers all run on
// its thread, and work it posts to itself never wakes another thread.
struct Worker {
  net::io_context io{1};
  net::executor_work_guard<net::io_context::executor_type> work{net::make_work_guard(io)};
  std::shared_ptr<ReadBuffers> buffers = std::make_shared<ReadBuffers>();
  std::thread thread;
};

std::vector<std::unique_ptr<Worker>> make_workers(unsigned threads) {
  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned i = 0; i < std::max(threads, 1U); ++i)
    workers.push_back(std::make_unique<Worker>());
  return workers;
}

class Relay final : public TcpRelay {
 public:
  Relay(std::shared_ptr<RelayHub> hub, ConnectionLimits limits, unsigned threads,
        std::vector<int> cpus)
      : hub_(std::move(hub)),
        cpus_(std::move(cpus)),
        gate_(ConnectionGate::create("tcp relay", limits)),
        workers_(make_workers(threads)),
        acceptor_(workers_.front()->io),
        pause_(acceptor_.get_executor()) {}
  ~Relay() override { stop(); }

  std::expected<void, std::string> open(const std::string& address, std::uint16_t port) {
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
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      workers_[i]->thread =
          std::thread([&io = workers_[i]->io, cpus = std::span<const int>(cpus_), i] {
            (void)core::set_current_thread_name("ty-tcp-relay");
            place_relay_thread(cpus, i);
            io.run();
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
    for (auto& worker : workers_) {
      worker->work.reset();
      worker->io.stop();
    }
    for (auto& worker : workers_) {
      if (worker->thread.joinable()) worker->thread.join();
    }
  }

 private:
  // Each accepted connection goes to the next I/O thread in turn.
  void accept() {
    Worker& worker = *workers_[next_worker_++ % workers_.size()];
    acceptor_.async_accept(worker.io, [this, &worker](error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
      if (!ec) {
        on_accept(std::move(socket), worker.buffers);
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

  void on_accept(tcp::socket socket, const std::shared_ptr<ReadBuffers>& buffers) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return;
    std::erase_if(ends_, [](const std::weak_ptr<TcpEnd>& weak) { return weak.expired(); });
    auto end =
        std::make_shared<TcpEnd>(std::move(socket), buffers, hub_, remote.address().to_string());
    auto place = gate_->admit(remote.address().to_string(), [weak = std::weak_ptr<TcpEnd>(end)] {
      if (auto alive = weak.lock()) alive->stop();
    });
    if (!place) return;  // refused (and logged by the gate)
    ends_.push_back(end);
    end->start(std::move(place));
  }

  std::shared_ptr<RelayHub> hub_;
  std::vector<int> cpus_;  // the CPU of each I/O thread, or empty
  std::shared_ptr<ConnectionGate> gate_;
  std::vector<std::unique_ptr<Worker>> workers_;
  // The acceptor and everything below run on the first worker's thread.
  tcp::acceptor acceptor_;
  net::steady_timer pause_;  // between accepts while descriptors are out
  BoundedLog accept_log_;
  std::vector<std::weak_ptr<TcpEnd>> ends_;
  std::size_t next_worker_ = 0;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::expected<std::unique_ptr<TcpRelay>, std::string> TcpRelay::start(
    const std::string& address, std::uint16_t port, unsigned threads, std::vector<int> cpus,
    std::shared_ptr<RelayHub> hub, ConnectionLimits limits) {
  try {
    auto relay = std::make_unique<Relay>(std::move(hub), limits, threads, std::move(cpus));
    if (auto opened = relay->open(address, port); !opened) return std::unexpected(opened.error());
    core::log_info("ty_server::relay", "tcp relay listening",
                   {{"address", address}, {"port", unsigned{relay->port()}}});
    return std::unique_ptr<TcpRelay>(std::move(relay));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("tcp relay: ") + e.what());
  }
}

}  // namespace ty::server
