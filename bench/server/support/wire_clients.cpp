/*
 * Speaks to the server over blocking loopback sockets, in layers: raw TCP at the bottom, TLS over
 * it, and HTTP/1.1 or WebSocket over TLS. The carrier functions frame data for the plain TCP relay
 * instead. The lower layers loop over partial reads and writes, so the upper ones deal in whole
 * messages, and a failure at any level surfaces as std::runtime_error. The HTTP and WebSocket
 * clients reuse member buffers between calls, so one object serves one call at a time.
 */
#include "wire_clients.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace ty::bench {

PlainSocket::PlainSocket(std::uint16_t port, const std::string& source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding sets only the address; the port stays 0 and the kernel chooses it.
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      throw std::runtime_error("bind to " + source + ": " + std::strerror(errno));
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect to port " + std::to_string(port) + ": " +
                             std::strerror(errno));
  }
  // Small writes leave at once instead of waiting for earlier data to be acknowledged, a delay
  // that would show up in measured round trips.
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

PlainSocket::~PlainSocket() {
  // A moved-from socket holds -1, so the descriptor is closed once.
  if (fd_ >= 0) ::close(fd_);
}

void PlainSocket::write_all(std::span<const std::uint8_t> bytes) const {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; SIGPIPE would end the benchmark.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      if (sent < 0 && errno == EINTR) continue;
      throw std::runtime_error("send failed");
    }
    bytes = bytes.subspan(static_cast<std::size_t>(sent));
  }
}

// An end of stream throws even when part of the span is filled. An empty span returns without
// touching the socket, so zero-length frames work.
void PlainSocket::read_exact(std::span<std::uint8_t> into) const {
  while (!into.empty()) {
    const ssize_t got = ::recv(fd_, into.data(), into.size(), 0);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      throw std::runtime_error("connection closed");
    }
    into = into.subspan(static_cast<std::size_t>(got));
  }
}

TlsSocket::TlsSocket(std::uint16_t port, const std::filesystem::path& ca, const std::string& source)
    : socket_(port, source) {
  context_ = SSL_CTX_new(TLS_client_method());
  // The handshake itself fails unless the server's certificate chains to the CA loaded below.
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(context_, ca.c_str(), nullptr) != 1) {
    throw std::runtime_error("CA file " + ca.string());
  }
  ssl_ = SSL_new(context_);
  // The SSL object borrows the descriptor; socket_ remains its owner and closes it after the
  // destructor body has freed ssl_.
  SSL_set_fd(ssl_, socket_.fd());
  SSL_set_tlsext_host_name(ssl_, "localhost");
  SSL_set1_host(ssl_, "localhost");
  if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake failed");
}

TlsSocket::~TlsSocket() {
  if (ssl_) SSL_free(ssl_);
  if (context_) SSL_CTX_free(context_);
}

void TlsSocket::write_all(std::span<const std::uint8_t> bytes) {
  // An empty span never reaches SSL_write, whose behaviour for zero bytes is undefined.
  while (!bytes.empty()) {
    const int sent = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (sent <= 0) throw std::runtime_error("TLS write failed");
    bytes = bytes.subspan(static_cast<std::size_t>(sent));
  }
}

std::size_t TlsSocket::read_some(std::span<std::uint8_t> into) {
  const int got = SSL_read(ssl_, into.data(), static_cast<int>(into.size()));
  if (got <= 0) throw std::runtime_error("TLS connection closed");
  return static_cast<std::size_t>(got);
}

void TlsSocket::read_exact(std::span<std::uint8_t> into) {
  while (!into.empty()) into = into.subspan(read_some(into));
}

// Bytes that arrive beyond one answer stay in buffered_ and are the start of the next. The text
// behind body() is replaced by each call.
unsigned HttpsClient::request(std::string_view method, std::string_view path,
                              std::string_view body) {
  head_.clear();
  head_.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: localhost\r\n");
  // A POST without a body still states length 0, so the server knows where the request ends.
  if (!body.empty() || method == "POST") {
    head_.append("Content-Type: application/json\r\nContent-Length: ")
        .append(std::to_string(body.size()))
        .append("\r\n");
  }
  head_.append("\r\n");
  // A short body travels in the same write as the head; from 16 KiB on it is sent by itself, which
  // saves copying it.
  if (body.size() < 16 * 1024) {
    head_.append(body);
    tls_.write_all(head_);
  } else {
    tls_.write_all(head_);
    tls_.write_all(body);
  }
  // The head, then Content-Length bytes of body.
  std::size_t end = std::string::npos;
  std::uint8_t chunk[16 * 1024];
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    const std::size_t got = tls_.read_some(chunk);
    buffered_.append(reinterpret_cast<const char*>(chunk), got);
  }
  // In "HTTP/1.1 200 OK" the status is the three characters from offset 9.
  const unsigned status = static_cast<unsigned>(std::stoul(buffered_.substr(9, 3)));
  std::size_t length = 0;
  for (const char* name : {"Content-Length: ", "content-length: "}) {
    // The position must lie before the end of the head, so the same words inside a body are
    // ignored. Without the header the length stays 0.
    if (const auto at = buffered_.find(name); at != std::string::npos && at < end) {
      length = std::stoul(buffered_.substr(at + std::strlen(name)));
    }
  }
  body_.assign(buffered_, end + 4, std::string::npos);
  buffered_.clear();
  // With a length of 1000 and 300 bytes already here, exactly 700 more are read to offset 300,
  // leaving nothing over.
  if (body_.size() < length) {
    const std::size_t have = body_.size();
    body_.resize(length);
    tls_.read_exact({reinterpret_cast<std::uint8_t*>(body_.data()) + have, length - have});
  } else if (body_.size() > length) {
    // The surplus is saved before the resize cuts it off.
    buffered_.assign(body_, length, std::string::npos);
    body_.resize(length);
  }
  return status;
}

// A frame of 300 bytes becomes a record of 304, starting 00 00 01 2C.
std::vector<std::uint8_t> carrier(std::span<const std::uint8_t> frame) {
  std::vector<std::uint8_t> record(4 + frame.size());
  const auto length = static_cast<std::uint32_t>(frame.size());
  record[0] = static_cast<std::uint8_t>(length >> 24);
  record[1] = static_cast<std::uint8_t>(length >> 16);
  record[2] = static_cast<std::uint8_t>(length >> 8);
  record[3] = static_cast<std::uint8_t>(length);
  std::memcpy(record.data() + 4, frame.data(), frame.size());
  return record;
}

void read_carrier(const PlainSocket& socket, std::vector<std::uint8_t>& frame) {
  std::uint8_t head[4];
  socket.read_exact(head);
  // Each byte is widened first; shifting a promoted signed int by 24 could run into its sign bit.
  const std::uint32_t length = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                               (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  frame.resize(length);
  socket.read_exact(frame);
}

WsClient::WsClient(std::uint16_t port, const std::filesystem::path& ca, std::string_view path)
    : tls_(port, ca) {
  std::string upgrade = "GET " + std::string(path) +
                        " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n";
  tls_.write_all(upgrade);
  // The 101 answer ends with an empty line; nothing else comes before a frame.
  std::string head;
  std::uint8_t byte = 0;
  // Reading single bytes stops exactly at the end of the head. This class has no buffer for
  // surplus, so bytes of a first frame read here would be lost to receive().
  while (!head.ends_with("\r\n\r\n")) {
    tls_.read_exact({&byte, 1});
    head.push_back(static_cast<char>(byte));
  }
  if (!head.starts_with("HTTP/1.1 101")) throw std::runtime_error("upgrade refused: " + head);
}

void WsClient::send(std::span<const std::uint8_t> message) {
  // A fixed mask: the relay unmasks whatever key it gets.
  constexpr std::uint8_t kMask[4] = {0x12, 0x34, 0x56, 0x78};
  out_.clear();
  out_.push_back(0x82);  // FIN, binary
  const std::size_t size = message.size();
  // The top bit marks the payload as masked, which the protocol demands of clients. Sizes up to
  // 125 fit in the same byte, up to 65535 follow in two bytes, larger ones in eight: 300 gives FE
  // 01 2C.
  if (size < 126) {
    out_.push_back(static_cast<std::uint8_t>(0x80 | size));
  } else if (size <= 0xFFFF) {
    out_.insert(out_.end(), {0x80 | 126, static_cast<std::uint8_t>(size >> 8),
                             static_cast<std::uint8_t>(size)});
  } else {
    out_.push_back(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out_.push_back(static_cast<std::uint8_t>(size >> shift));
  }
  out_.insert(out_.end(), kMask, kMask + 4);
  const std::size_t start = out_.size();
  out_.resize(start + size);
  // The mask repeats every four bytes, counted from the start of the payload.
  for (std::size_t i = 0; i < size; ++i) out_[start + i] = message[i] ^ kMask[i & 3];
  tls_.write_all(out_);
}

void WsClient::receive(std::vector<std::uint8_t>& message) {
  message.clear();
  while (true) {
    std::uint8_t head[2];
    tls_.read_exact(head);
    // The low seven bits are the size, or 126 or 127 to announce a longer field. No mask key is
    // read, as servers send frames unmasked.
    std::uint64_t size = head[1] & 0x7F;
    if (size == 126) {
      std::uint8_t ext[2];
      tls_.read_exact(ext);
      size = (std::uint64_t{ext[0]} << 8) | ext[1];
    } else if (size == 127) {
      std::uint8_t ext[8];
      tls_.read_exact(ext);
      size = 0;
      for (std::uint8_t b : ext) size = (size << 8) | b;
    }
    const std::uint8_t opcode = head[0] & 0x0F;
    // Each frame is appended, so fragments of 100 and 50 bytes yield a message of 150.
    const std::size_t start = message.size();
    message.resize(start + size);
    tls_.read_exact({message.data() + start, static_cast<std::size_t>(size)});
    // Control frames may come between fragments. Their payload has to be read to reach the next
    // header, then is cut off again; pings get no reply.
    if (opcode >= 0x8) {  // control frame: not part of the message
      message.resize(start);
      if (opcode == 0x8) throw std::runtime_error("closed by the server");
      continue;
    }
    // The top bit marks a message's last frame; without it the loop goes on to the next fragment.
    if (head[0] & 0x80) return;
  }
}

}  // namespace ty::bench
