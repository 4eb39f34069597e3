#pragma once
// A relay link over one WebSocket connection (ws:// to the local machine, or
// wss:// with the given TLS anchors). The connection lives on a thread of its
// own, "ty-relay-ws", owned by the link and joined when it goes, running a
// single-threaded I/O loop; callers talk to it through an outgoing queue of 2
// frames and an incoming queue of 64.
//
// The link thread never stops writing while it waits: when the incoming queue
// is full it stops reading the socket but goes on writing queued frames and
// pings, so that a caller blocked in a send is never waiting on a consumer
// that is itself waiting to send.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include "ty/networking/tls_config.hpp"
#include "ty/transport/transport.hpp"

namespace ty::transport {

inline constexpr std::size_t kWsOutgoingCapacity = 2;
inline constexpr std::size_t kWsIncomingCapacity = 64;
inline constexpr std::size_t kWsMaxMessage = 400064;

struct WsLinkTimings {
  std::chrono::milliseconds connect{10000};      // resolve, TCP, TLS and upgrade together
  std::chrono::milliseconds acknowledge{10000};  // from the join to the first binary message
  std::chrono::milliseconds setup_wait{15000};   // how long connect_ws_relay waits
  std::chrono::milliseconds ping_period{20000};
  std::chrono::milliseconds send_wait{5000};  // ws_link_send gives up after this
  // Once the link is dropped: how long its last writes and the closing
  // handshake may take before the connection is cut.
  std::chrono::milliseconds close{5000};
};

struct WsShared;
class WsLink;

[[nodiscard]] std::expected<void, RelayError> ws_link_send(WsLink& link, std::uint64_t seq,
                                                           std::span<const std::uint8_t> payload);
[[nodiscard]] std::expected<std::optional<ty::protocol::ReceivedData>, RelayError> ws_link_try_recv(
    WsLink& link);

class WsLink final : public Transport {
 public:
  WsLink(std::shared_ptr<WsShared> shared, ty::protocol::Role role,
         std::chrono::milliseconds send_wait, std::jthread thread);
  // Closes the outgoing queue: the link thread writes what is queued, sends a
  // close message and ends (within the close timing); then it is joined.
  ~WsLink() override;

  TransportKind kind() const override { return TransportKind::WsRelay; }
  ty::protocol::Role role() const { return role_; }
  [[nodiscard]] std::expected<void, TransportError> send(
      std::uint64_t seq, std::span<const std::uint8_t> payload) override;
  [[nodiscard]] std::expected<std::optional<ty::protocol::ReceivedData>, TransportError> try_recv()
      override;
  std::expected<std::optional<ty::protocol::ReceivedData>, TransportError> recv_for(
      std::chrono::milliseconds wait) override;

 private:
  friend std::expected<void, RelayError> ws_link_send(WsLink&, std::uint64_t,
                                                      std::span<const std::uint8_t>);
  friend std::expected<std::optional<ty::protocol::ReceivedData>, RelayError> ws_link_try_recv(
      WsLink&);

  std::shared_ptr<WsShared> shared_;
  ty::protocol::Role role_;
  std::chrono::milliseconds send_wait_;
  std::jthread thread_;
};

// Opens the link: connect, send the join, wait for Ack Ok. Protocol (Invalid)
// without starting anything when the join cannot be encoded; JoinRejected for
// every set-up failure after the thread started (logged with its reason when
// the thread reported one within the set-up wait); the thread is then told to
// stop and joined before the call returns.
[[nodiscard]] std::expected<std::unique_ptr<WsLink>, RelayError> connect_ws_relay(
    std::string_view url, std::string_view session_id, ty::protocol::Role role,
    std::string_view ticket, std::shared_ptr<const networking::TlsConfig> tls,
    WsLinkTimings timings = {});

// Queues one data frame; waits while 2 frames are queued, at most the send
// wait (5 s), then fails with Io (timed out). Protocol (TooBig) for an
// oversized payload, Io (connection aborted) once the link has ended.
[[nodiscard]] std::expected<void, RelayError> ws_link_send(WsLink& link, std::uint64_t seq,
                                                           std::span<const std::uint8_t> payload);
// One received frame, nothing, or Io (connection aborted) once the link has
// ended and every queued frame was taken.
[[nodiscard]] std::expected<std::optional<ty::protocol::ReceivedData>, RelayError> ws_link_try_recv(
    WsLink& link);

}  // namespace ty::transport
