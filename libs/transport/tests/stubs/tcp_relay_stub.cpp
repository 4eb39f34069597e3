/*
 * Runs a small relay with one accepting thread and a worker thread per connection. A worker reads
 * the join and answers it, then either parks its descriptor under the session id and ends, or
 * takes the parked one and copies records both ways with the help of a second thread. Descriptors
 * stay in open_fds_ until the destructor closes them, so the Socket wrappers made along the way
 * must release them. The mutex guards the lists and the stop flag while these threads run.
 */
#include "tcp_relay_stub.hpp"

#include <algorithm>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ty/transport/carrier.hpp"

namespace ty::transport::testing {

// Copies records from one socket to the other until either fails.
void TcpRelayStub::pipe_records(int from, int to) {
  Socket source(from);
  Socket target(to);
  for (;;) {
    auto record = read_frame(source);
    // Once one direction fails, both sockets are shut down after the loop, which also ends the
    // blocked read of the thread copying the other way.
    if (!record || !write_frame(target, *record)) break;
    // Counted after the write has succeeded, so a test that sees the count knows the record was
    // handed to the target's socket.
    ++forwarded_;
  }
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
  // The handles stay owned by the stub, which closes them when it goes.
  source.release();
  target.release();
}

TcpRelayStub::TcpRelayStub(Answer answer, ty::protocol::AckStatus refusal)
    : answer_(answer), refusal_(refusal) {
  listener_ = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
      ::listen(listener_.fd(), 64) < 0)
    throw std::runtime_error("tcp relay stub: cannot listen");
  socklen_t length = sizeof address;
  ::getsockname(listener_.fd(), reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The flag is set before the connections are cut: a connection listed earlier is shut down here,
// and one accepted later is closed by accept_loop. The acceptor is joined before the workers
// because it is what adds to workers_, and the descriptors are closed last, when no thread uses
// them.
TcpRelayStub::~TcpRelayStub() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ::shutdown(listener_.fd(), SHUT_RDWR);
  kill_connections();
  acceptor_.join();
  for (auto& worker : workers_) worker.join();
  for (int fd : open_fds_) ::close(fd);
}

void TcpRelayStub::kill_connections() {
  std::lock_guard lock(mutex_);
  // Shut down but not closed, because workers may still be using these descriptor numbers.
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
}

std::vector<ty::protocol::RelayJoin> TcpRelayStub::joins() const {
  std::lock_guard lock(mutex_);
  return joins_;
}

void TcpRelayStub::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // as a real relay does
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TcpRelayStub::serve(int fd) {
  Socket socket(fd);
  auto record = read_frame(socket);
  auto frame = record ? ty::protocol::decode_relay_frame(*record)
                      : std::unexpected(ty::protocol::FrameError::Invalid);
  const auto* join = frame ? std::get_if<ty::protocol::RelayJoin>(&*frame) : nullptr;
  if (join == nullptr) {
    // Without the release the Socket would close a descriptor that the destructor closes again, by
    // which time the number may belong to something else.
    socket.release();
    return;
  }
  {
    // Recorded before the answer goes out, so joins() already lists an end that has seen its
    // acknowledgement.
    std::lock_guard lock(mutex_);
    joins_.push_back(*join);
  }
  auto answer = [&](ty::protocol::AckStatus status) {
    const std::vector<std::uint8_t> ack{'R', 'R', 'A', '1', static_cast<std::uint8_t>(status)};
    (void)write_frame(socket, ack);
  };
  switch (answer_) {
    case Answer::Silent:
      socket.release();
      return;
    case Answer::Refuse:
      answer(refusal_);
      socket.release();
      return;
    case Answer::DataFirst: {
      const std::vector<std::uint8_t> payload{1, 2, 3};
      (void)write_frame(socket,
                        *ty::protocol::encode_relay_data(ty::protocol::Role::Viewer, 1, payload));
      answer(ty::protocol::AckStatus::Ok);
      socket.release();
      return;
    }
    case Answer::Ok:
      answer(ty::protocol::AckStatus::Ok);
      break;
  }
  int peer = -1;
  {
    std::lock_guard lock(mutex_);
    auto waiting = waiting_.find(join->session_id);
    // The worker of the first end stops here. What that end sends meanwhile waits in its socket
    // until the worker of the second end starts copying.
    if (waiting == waiting_.end()) {
      waiting_[join->session_id] = fd;
    } else {
      peer = waiting->second;
      waiting_.erase(waiting);
    }
  }
  socket.release();
  if (peer < 0) return;
  // This worker copies one way; a second thread copies the other.
  std::thread other([this, fd, peer] { pipe_records(peer, fd); });
  pipe_records(fd, peer);
  other.join();
}

}  // namespace ty::transport::testing
