#pragma once
// An owned TCP socket handle (closed when the object goes) and the few socket
// settings the links need.
#include <chrono>
#include <expected>
#include <optional>
#include <utility>

#include <sys/socket.h>

#include "ty/transport/transport.hpp"

namespace ty::transport {

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { reset(); }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// The I/O error of the last failed system call (errno).
IoError last_io_error();
IoError io_error(int error_number);

[[nodiscard]] std::expected<void, IoError> set_nonblocking(const Socket& socket, bool on);
std::expected<void, IoError> set_no_delay(const Socket& socket);
// nullopt: reads (or writes) block without a time-out.
[[nodiscard]] std::expected<void, IoError> set_read_timeout(
    const Socket& socket, std::optional<std::chrono::milliseconds> timeout);
[[nodiscard]] std::expected<void, IoError> set_write_timeout(
    const Socket& socket, std::optional<std::chrono::milliseconds> timeout);
// Shuts both directions down; a failure is ignored.
void shutdown_both(const Socket& socket);

// A second handle of the same socket.
[[nodiscard]] std::expected<Socket, IoError> duplicate(const Socket& socket);

// Connects a non-blocking attempt to `address` (host and port in the system's
// form) and waits at most `timeout`; the socket comes back in blocking mode.
[[nodiscard]] std::expected<Socket, IoError> connect_with_timeout(
    const sockaddr* address, socklen_t length, std::chrono::milliseconds timeout);

}  // namespace ty::transport
