#pragma once
// Lean load-generating clients for the server benchmarks: blocking sockets, no
// threads of their own, nothing beyond what the bytes on the wire need, so that the
// client side costs far less than the server it measures.
#include <openssl/ssl.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ty::bench {

// A connected TCP socket on 127.0.0.1 (TCP_NODELAY set); closed with the object. With
// a source address (another loopback address such as "127.0.0.2") it connects from
// there.
class PlainSocket {
 public:
  explicit PlainSocket(std::uint16_t port, const std::string& source = "");
  ~PlainSocket();
  PlainSocket(PlainSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PlainSocket(const PlainSocket&) = delete;
  PlainSocket& operator=(const PlainSocket&) = delete;
  int fd() const { return fd_; }
  void write_all(std::span<const std::uint8_t> bytes) const;
  void read_exact(std::span<std::uint8_t> into) const;

 private:
  int fd_ = -1;
};

// A TLS client connection over a PlainSocket, verifying the server against a CA file.
class TlsSocket {
 public:
  TlsSocket(std::uint16_t port, const std::filesystem::path& ca, const std::string& source = "");
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;
  void write_all(std::span<const std::uint8_t> bytes);
  void write_all(std::string_view text) {
    write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  void read_exact(std::span<std::uint8_t> into);
  // Some bytes (at least one); throws at the end of the stream.
  std::size_t read_some(std::span<std::uint8_t> into);

 private:
  PlainSocket socket_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
};

// HTTP/1.1 over one keep-alive TLS connection.
class HttpsClient {
 public:
  HttpsClient(std::uint16_t port, const std::filesystem::path& ca, const std::string& source = "")
      : tls_(port, ca, source) {}
  // Sends one request and reads the answer; returns its status and keeps its body.
  unsigned request(std::string_view method, std::string_view path, std::string_view body);
  const std::string& body() const { return body_; }

 private:
  TlsSocket tls_;
  std::string head_;
  std::string buffered_;  // bytes read past the answer so far
  std::string body_;
};

// The relay's carrier record: 4 bytes of big-endian length, then the frame.
std::vector<std::uint8_t> carrier(std::span<const std::uint8_t> frame);
// Reads one carrier record's frame into `frame` (resized to fit).
void read_carrier(const PlainSocket& socket, std::vector<std::uint8_t>& frame);

// A WebSocket client over TLS: the upgrade to `path`, then binary messages each in
// one masked frame.
class WsClient {
 public:
  WsClient(std::uint16_t port, const std::filesystem::path& ca, std::string_view path);
  void send(std::span<const std::uint8_t> message);
  // One whole message (fragments joined), control frames skipped.
  void receive(std::vector<std::uint8_t>& message);

 private:
  TlsSocket tls_;
  std::vector<std::uint8_t> out_;
};

}  // namespace ty::bench
