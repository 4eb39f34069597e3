/*
 * Drives one blocking VNC session over a loopback TCP socket. The constructor runs the handshake
 * in the protocol's fixed order and ends by asking for the whole screen, so one request is already
 * outstanding when `run` starts. `run` reads server messages, paints their rectangles into
 * `pixels_` and answers each update with the next request. Messages carry no common length prefix,
 * so each branch must consume its message to the last byte or the following read starts in the
 * wrong place.
 */
#include "rfb_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace ty::bench {

namespace {

std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
// Widening before the shift keeps a top byte of 0x80 or more out of the sign bit of an int. Bytes
// 0, 0, 1, 2 give 258.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

}  // namespace

RfbClient::RfbClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot connect to the VNC server");
  }
  // Update requests are only 10 bytes; without this they could be held back to be merged with
  // later data, which would add to the measured latency.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  char version[12];
  read_exact(version, 12);
  write_all("RFB 003.008\n", 12);
  std::uint8_t count = 0;
  read_exact(&count, 1);
  if (count == 0) throw std::runtime_error("VNC server refused the connection");
  std::vector<std::uint8_t> types(count);
  read_exact(types.data(), count);
  bool none = false;
  // Security type 1 is "None", the only one this client can answer.
  for (auto t : types) none = none || t == 1;
  if (!none) throw std::runtime_error("VNC server asks for a password");
  const std::uint8_t choice = 1;
  write_all(&choice, 1);
  // RFB 3.8 sends this result even when no authentication took place, so it has to be read before
  // going on.
  std::uint8_t result[4];
  read_exact(result, 4);
  if (be32(result) != 0) throw std::runtime_error("VNC security failed");
  const std::uint8_t shared = 1;
  write_all(&shared, 1);

  // Width and height come first, then the server's 16-byte pixel format, ignored because it is
  // replaced below, then the name length at offset 20.
  std::uint8_t init[24];
  read_exact(init, 24);
  width_ = be16(init);
  height_ = be16(init + 2);
  std::vector<char> name(be32(init + 20));
  read_exact(name.data(), name.size());
  pixels_.assign(std::size_t{width_} * height_ * 4, 0);

  // 32 bits per pixel, little-endian, red at bit 16: B, G, R, X in memory.
  std::uint8_t format[20] = {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
  write_all(format, sizeof format);
  std::uint8_t encodings[12] = {2, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0};  // copy-rect, raw
  write_all(encodings, sizeof encodings);
  // Not incremental: `pixels_` is still all zeros, so unchanged areas are needed too.
  request_update(false);
}

RfbClient::~RfbClient() {
  if (fd_ >= 0) ::close(fd_);
}

void RfbClient::read_exact(void* out, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(out);
  while (n > 0) {
    const ssize_t got = ::recv(fd_, p, n, 0);
    if (got <= 0) throw std::runtime_error("VNC connection closed");
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

void RfbClient::write_all(const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE that would end the
    // process.
    const ssize_t put = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (put <= 0) throw std::runtime_error("VNC connection closed");
    p += put;
    n -= static_cast<std::size_t>(put);
  }
}

void RfbClient::request_update(bool incremental) {
  std::uint8_t message[10] = {3, static_cast<std::uint8_t>(incremental)};
  put16(message + 2, 0);
  put16(message + 4, 0);
  put16(message + 6, static_cast<std::uint16_t>(width_));
  put16(message + 8, static_cast<std::uint16_t>(height_));
  write_all(message, sizeof message);
}

void RfbClient::run(const std::function<bool()>& keep_going) {
  for (;;) {
    std::uint8_t type = 0;
    read_exact(&type, 1);
    if (type == 0) {
      std::uint8_t header[3];
      read_exact(header, 3);
      const std::uint16_t rects = be16(header + 1);
      for (std::uint16_t r = 0; r < rects; ++r) {
        std::uint8_t rect[12];
        read_exact(rect, 12);
        const std::uint32_t x = be16(rect), y = be16(rect + 2), w = be16(rect + 4),
                            h = be16(rect + 6);
        const auto encoding = static_cast<std::int32_t>(be32(rect + 8));
        // All four values come from 16-bit fields, so these 32-bit sums cannot wrap.
        if (x + w > width_ || y + h > height_) throw std::runtime_error("rectangle off screen");
        if (encoding == 0) {
          scratch_.resize(std::size_t{w} * h * 4);
          read_exact(scratch_.data(), scratch_.size());
          for (std::uint32_t row = 0; row < h; ++row) {
            // Rectangle rows are packed, screen rows are `width_` apart: on a 1920-wide screen, x
            // = 10, y = 2 starts at byte (2 * 1920 + 10) * 4 = 15400.
            std::memcpy(&pixels_[((std::size_t{y} + row) * width_ + x) * 4],
                        &scratch_[std::size_t{row} * w * 4], std::size_t{w} * 4);
          }
        } else if (encoding == 1) {
          std::uint8_t source[4];
          read_exact(source, 4);
          const std::uint32_t sx = be16(source), sy = be16(source + 2);
          // Source and destination may overlap, as in scrolling, so the whole block is lifted out
          // before any of it is written back.
          scratch_.resize(std::size_t{w} * h * 4);
          for (std::uint32_t row = 0; row < h; ++row) {
            std::memcpy(&scratch_[std::size_t{row} * w * 4],
                        &pixels_[((std::size_t{sy} + row) * width_ + sx) * 4], std::size_t{w} * 4);
          }
          for (std::uint32_t row = 0; row < h; ++row) {
            std::memcpy(&pixels_[((std::size_t{y} + row) * width_ + x) * 4],
                        &scratch_[std::size_t{row} * w * 4], std::size_t{w} * 4);
          }
        } else {
          throw std::runtime_error("unexpected VNC encoding");
        }
      }
      // Sent before the callback, so a reply is already due when `run` returns and a second call
      // to `run` can pick it up.
      request_update(true);
      if (!keep_going()) return;
    } else if (type == 1) {
      std::uint8_t header[5];
      read_exact(header, 5);
      std::vector<std::uint8_t> skip(std::size_t{be16(header + 3)} * 6);
      read_exact(skip.data(), skip.size());
    } else if (type == 2) {
      // bell
    } else if (type == 3) {
      std::uint8_t header[7];
      read_exact(header, 7);
      std::vector<std::uint8_t> skip(be32(header + 3));
      read_exact(skip.data(), skip.size());
    } else {
      throw std::runtime_error("unexpected VNC message");
    }
  }
}

}  // namespace ty::bench
