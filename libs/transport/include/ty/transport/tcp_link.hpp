#pragma once
// One open TCP link, direct or joined to a TCP relay: the socket for writing
// and a reader thread "ty-relay-reader", owned by the link, that reads the
// other handle of the same socket and feeds a queue of 64 received data
// frames.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <mutex>
#include <string_view>
#include <thread>

#include "ty/core/bounded_queue.hpp"
#include "ty/transport/socket.hpp"
#include "ty/transport/transport.hpp"

namespace ty::transport {

inline constexpr std::size_t kLinkQueueCapacity = 64;
inline constexpr std::chrono::seconds kTcpWriteTimeout{5};
inline constexpr std::chrono::seconds kTcpRelayConnectTimeout{5};
inline constexpr std::chrono::seconds kTcpRelayAckTimeout{5};

// How long a TCP link waits; tests shorten them to reach the limits fast.
struct TcpLinkTimings {
  std::chrono::milliseconds write = kTcpWriteTimeout;                 // one blocked write
  std::chrono::milliseconds relay_connect = kTcpRelayConnectTimeout;  // reaching the relay
  std::chrono::milliseconds relay_acknowledge = kTcpRelayAckTimeout;  // the join's answer
};

class TcpLink final : public Transport {
 public:
  TcpLink(TransportKind kind, Socket socket, core::Receiver<ty::protocol::ReceivedData> incoming,
          ty::protocol::Role role, std::jthread reader);
  // Shuts the socket down in both directions and drops the queue, which ends
  // the reader, then joins it.
  ~TcpLink() override;

  TransportKind kind() const override { return kind_; }
  ty::protocol::Role role() const { return role_; }
  [[nodiscard]] std::expected<void, TransportError> send(
      std::uint64_t seq, std::span<const std::uint8_t> payload) override;
  [[nodiscard]] std::expected<std::optional<ty::protocol::ReceivedData>, TransportError> try_recv()
      override;
  std::expected<std::optional<ty::protocol::ReceivedData>, TransportError> recv_for(
      std::chrono::milliseconds wait) override;

 private:
  [[nodiscard]] std::expected<std::optional<ty::protocol::ReceivedData>, TransportError> received(
      std::expected<ty::protocol::ReceivedData, core::QueueError> item) const;

  TransportKind kind_;
  Socket socket_;
  std::mutex send_mutex_;  // one frame written at a time
  core::Receiver<ty::protocol::ReceivedData> incoming_;
  ty::protocol::Role role_;
  std::jthread reader_;
};

// Takes over a connected socket and starts its reader. `kind` (Direct or
// TcpRelay) decides how the link reports its errors; a write blocked for
// `timings.write` fails. On failure the socket is closed.
[[nodiscard]] std::expected<std::unique_ptr<TcpLink>, IoError> start_tcp_link(
    Socket socket, ty::protocol::Role role, TransportKind kind = TransportKind::Direct,
    TcpLinkTimings timings = {});

// Connects to a TCP relay at "host:port" (at most 5 s), sends the join and
// waits at most 5 s for the acknowledgement. Anything but Ack Ok is
// JoinRejected.
[[nodiscard]] std::expected<std::unique_ptr<TcpLink>, RelayError> connect_tcp_relay(
    std::string_view address, std::string_view session_id, ty::protocol::Role role,
    std::string_view ticket, TcpLinkTimings timings = {});

// Sends one data frame on the caller's thread. Protocol (TooBig) for an
// oversized payload, before anything is written.
[[nodiscard]] inline std::expected<void, TransportError> tcp_link_send(
    TcpLink& link, std::uint64_t seq, std::span<const std::uint8_t> payload) {
  return link.send(seq, payload);
}

}  // namespace ty::transport
