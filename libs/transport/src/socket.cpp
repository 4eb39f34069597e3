/*
 * Wraps the POSIX socket calls the links need and turns their failures into IoError values.
 * connect_with_timeout opens a connection in non-blocking mode and hands it back blocking; later
 * waits are then bounded by the time-outs set on the socket, and io_error reports their expiry as
 * ETIMEDOUT. errno is shared by all calls on a thread, so it is read straight after the call that
 * failed.
 */
#include "ty/transport/socket.hpp"

#include <cerrno>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace ty::transport {

// Setting fd_ to -1 makes a second call harmless: without it, that call could close an unrelated
// descriptor that had since been given the same number.
void Socket::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

IoError io_error(int error_number) {
  // A blocking socket with a time-out reports an expired wait as EAGAIN.
  if (error_number == EAGAIN || error_number == EWOULDBLOCK) error_number = ETIMEDOUT;
  return IoError{std::error_code(error_number, std::system_category()), {}};
}

IoError last_io_error() {
  return io_error(errno);
}

std::expected<void, IoError> set_nonblocking(const Socket& socket, bool on) {
  const int flags = ::fcntl(socket.fd(), F_GETFL);
  if (flags < 0) return std::unexpected(last_io_error());
  // F_SETFL replaces the whole set of status flags, so the new value is built from the current
  // one.
  const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(socket.fd(), F_SETFL, wanted) < 0)
    return std::unexpected(last_io_error());
  return {};
}

std::expected<void, IoError> set_no_delay(const Socket& socket) {
  const int one = 1;
  if (::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0)
    return std::unexpected(last_io_error());
  return {};
}

namespace {

std::expected<void, IoError> set_timeout(const Socket& socket, int option,
                                         std::optional<std::chrono::milliseconds> timeout) {
  timeval value{};
  if (timeout) {
    // A zero timeval would mean "no time-out": keep at least one microsecond.
    const auto micros = std::max<long long>(1, std::chrono::microseconds(*timeout).count());
    // 1500 ms becomes 1500000 microseconds, stored as 1 s and 500000 us.
    value.tv_sec = static_cast<time_t>(micros / 1000000);
    value.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  }
  if (::setsockopt(socket.fd(), SOL_SOCKET, option, &value, sizeof value) < 0)
    return std::unexpected(last_io_error());
  return {};
}

}  // namespace

std::expected<void, IoError> set_read_timeout(const Socket& socket,
                                              std::optional<std::chrono::milliseconds> timeout) {
  return set_timeout(socket, SO_RCVTIMEO, timeout);
}

std::expected<void, IoError> set_write_timeout(const Socket& socket,
                                               std::optional<std::chrono::milliseconds> timeout) {
  return set_timeout(socket, SO_SNDTIMEO, timeout);
}

void shutdown_both(const Socket& socket) {
  if (socket.valid()) (void)::shutdown(socket.fd(), SHUT_RDWR);
}

// Both descriptors name one connection: options and a shutdown act on both, and it stays open
// until both are closed.
std::expected<Socket, IoError> duplicate(const Socket& socket) {
  const int fd = ::fcntl(socket.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_io_error());
  return Socket(fd);
}

std::expected<Socket, IoError> connect_with_timeout(const sockaddr* address, socklen_t length,
                                                    std::chrono::milliseconds timeout) {
  Socket socket(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return std::unexpected(last_io_error());
  if (::connect(socket.fd(), address, length) < 0) {
    if (errno != EINPROGRESS) return std::unexpected(last_io_error());
    pollfd waiting{socket.fd(), POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return std::unexpected(last_io_error());
    if (ready == 0) return std::unexpected(io_error(ETIMEDOUT));
    // Writability only says that the attempt is over; SO_ERROR tells whether it succeeded or, for
    // example, was refused.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &size) < 0)
      return std::unexpected(last_io_error());
    if (error != 0) return std::unexpected(io_error(error));
  }
  // SO_RCVTIMEO and SO_SNDTIMEO bound blocking calls, so the socket has to leave non-blocking mode
  // before it is handed out.
  if (auto blocking = set_nonblocking(socket, false); !blocking)
    return std::unexpected(blocking.error());
  return socket;
}

}  // namespace ty::transport
