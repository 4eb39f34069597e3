#pragma once
// The link of a session once the transport selection has opened one: a direct
// TCP link, a TCP relay link or a WebSocket relay link. Every kind offers the
// same operations, send one data frame and take one received data frame
// (without waiting, or waiting at most a given time), and reports its end
// alike: sends fail, and once the frames already received have been taken,
// receives fail with an I/O error of kind connection aborted. Dropping a
// Transport closes its link and joins every thread it started.
//
// A send and a receive may run at once on different threads; a send that
// waits (a full queue, a slow peer) never holds up a receive. Sends from
// several threads at once are each written whole.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "ty/protocol/relay_frames.hpp"

namespace ty::transport {

using ty::protocol::FrameError;
using ty::protocol::kMaxRelayPayload;
using ty::protocol::ReceivedData;
using ty::protocol::Role;

// An I/O failure of the socket layer, with its own text.
struct IoError {
  std::error_code code;
  std::string message;  // empty: code.message() is shown

  std::string text() const;
  [[nodiscard]] bool connection_aborted() const { return code == std::errc::connection_aborted; }
};
IoError connection_aborted_error();

// The error of joining or using a relay link.
struct RelayError {
  enum class Kind : std::uint8_t { Io, Protocol, JoinRejected };
  Kind kind = Kind::Io;
  IoError io;                                            // Kind::Io
  FrameError frame = ty::protocol::FrameError::Invalid;  // Kind::Protocol

  static RelayError from_io(IoError error) { return {Kind::Io, std::move(error), {}}; }
  static RelayError protocol(FrameError error) { return {Kind::Protocol, {}, error}; }
  static RelayError join_rejected() { return {Kind::JoinRejected, {}, {}}; }
  // "bağlantı: {}", "protokol: {}", "katılım reddedildi".
  std::string text() const;
};

// The error of a direct link.
struct PathError {
  enum class Kind : std::uint8_t { Io, Protocol, P2pFailed, SessionMismatch };
  Kind kind = Kind::Io;
  IoError io;
  FrameError frame = ty::protocol::FrameError::Invalid;

  static PathError from_io(IoError error) { return {Kind::Io, std::move(error), {}}; }
  static PathError protocol(FrameError error) { return {Kind::Protocol, {}, error}; }
  // "bağlantı: {}", "protokol: {}", "p2p başarısız", "oturum uyuşmazlığı".
  std::string text() const;
};

// The error of the two transport operations: Relay for a relay link, Path for
// a direct link. Its text is the inner error's text.
struct TransportError {
  std::variant<RelayError, PathError> error;

  std::string text() const;
  // The frame could not be built or carried (an oversized payload): the link
  // itself is still usable.
  [[nodiscard]] bool is_protocol() const;
  bool is_io() const;
};

enum class TransportKind : std::uint8_t { Direct, TcpRelay, WsRelay };

// The I/O error of a link kind, as Path for a direct link and Relay otherwise.
TransportError transport_io_error(TransportKind kind, IoError error);
TransportError transport_protocol_error(TransportKind kind, FrameError error);

class Transport {
 public:
  virtual ~Transport() = default;
  Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  virtual TransportKind kind() const = 0;
  // Sends one data frame with the link's own role as `from`. A payload over
  // kMaxRelayPayload is refused with a Protocol (TooBig) error before anything
  // is written; a broken link gives an Io error.
  [[nodiscard]] virtual std::expected<void, TransportError> send(
      std::uint64_t seq, std::span<const std::uint8_t> payload) = 0;
  // Without waiting: one received frame, nothing when none is queued, or the
  // connection-aborted Io error once the link has ended and its queue is empty.
  [[nodiscard]] virtual std::expected<std::optional<ty::protocol::ReceivedData>, TransportError>
  try_recv() = 0;
  // As try_recv, but waits at most `wait` for a frame to arrive.
  [[nodiscard]] virtual std::expected<std::optional<ty::protocol::ReceivedData>, TransportError>
  recv_for(std::chrono::milliseconds wait) = 0;
};

[[nodiscard]] inline std::expected<void, TransportError> transport_send(
    Transport& transport, std::uint64_t seq, std::span<const std::uint8_t> payload) {
  return transport.send(seq, payload);
}
[[nodiscard]] inline std::expected<std::optional<ty::protocol::ReceivedData>, TransportError>
transport_try_recv(Transport& transport) {
  return transport.try_recv();
}
[[nodiscard]] inline std::expected<std::optional<ty::protocol::ReceivedData>, TransportError>
transport_recv_for(Transport& transport, std::chrono::milliseconds wait) {
  return transport.recv_for(wait);
}

// Two connected ends in one process, each with a bounded incoming queue of
// `capacity` frames (a full queue makes the sender wait, as flow control on a
// socket would). Dropping one end ends the link for the other: its sends fail
// and, after the frames already queued, its receives report the link closed.
// `kind` decides whether errors are reported as Path or Relay.
struct InProcessPair {
  std::unique_ptr<Transport> first;
  std::unique_ptr<Transport> second;
};
InProcessPair make_in_process_pair(Role first_role, Role second_role,
                                   TransportKind kind = TransportKind::TcpRelay,
                                   std::size_t capacity = 64);

}  // namespace ty::transport
