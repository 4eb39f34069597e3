/*
 * Moves whole frames over a blocking socket as records made of a 4-byte header and a body whose
 * length the header gives. Both directions loop until the last byte has moved and retry when a
 * signal interrupts them. After an Io error a record may be half moved, so the stream no longer
 * stands at a frame boundary.
 */
#include "ty/transport/carrier.hpp"

#include <cerrno>

#include <sys/socket.h>

namespace ty::transport {

namespace {

IoError end_of_stream() {
  return IoError{std::make_error_code(std::errc::connection_reset), "bağlantı karşı uçta kapandı"};
}

std::expected<void, PathError> read_exact(const Socket& socket, std::uint8_t* out,
                                          std::size_t size) {
  // recv may return less than asked: 10 bytes arriving as 6 and 4 take done from 0 to 6 to 10.
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::recv(socket.fd(), out + done, size - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got == 0) {
      return std::unexpected(PathError::from_io(end_of_stream()));
    } else if (errno != EINTR) {
      return std::unexpected(PathError::from_io(last_io_error()));
    }
  }
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, PathError> read_frame(const Socket& socket) {
  std::uint8_t header[4];
  if (auto read = read_exact(socket, header, sizeof header); !read)
    return std::unexpected(read.error());
  // The length is checked before the buffer is allocated, so an oversized header costs no memory.
  const auto length = ty::protocol::carrier_record_length(header);
  if (!length) return std::unexpected(PathError::protocol(ty::protocol::FrameError::TooBig));
  std::vector<std::uint8_t> frame(*length);
  if (auto read = read_exact(socket, frame.data(), frame.size()); !read)
    return std::unexpected(read.error());
  return frame;
}

std::expected<void, PathError> write_frame(const Socket& socket,
                                           std::span<const std::uint8_t> frame) {
  auto record = ty::protocol::carrier_record(frame);
  if (!record) return std::unexpected(PathError::protocol(record.error()));
  std::size_t done = 0;
  while (done < record->size()) {
    const ssize_t sent =
        ::send(socket.fd(), record->data() + done, record->size() - done, MSG_NOSIGNAL);
    if (sent >= 0) {
      done += static_cast<std::size_t>(sent);
    } else if (errno != EINTR) {
      return std::unexpected(PathError::from_io(last_io_error()));
    }
  }
  return {};
}

}  // namespace ty::transport
