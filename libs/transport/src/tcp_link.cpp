/*
 * Runs a relay link over a plain TCP socket. connect_tcp_relay dials the address, sends the join,
 * waits for the acknowledgement and passes the socket to start_tcp_link. From then on a reader
 * thread moves data frames from its own duplicate of the socket into a bounded queue, which the
 * receive methods empty, while send writes directly on the caller's thread. The destructor has to
 * release the reader from both of its possible waits before joining it.
 */
#include "ty/transport/tcp_link.hpp"

#include <string>

#include <netdb.h>
#include <sys/socket.h>

#include "ty/core/thread_name.hpp"
#include "ty/transport/carrier.hpp"
#include "ty/protocol/relay_frames.hpp"

namespace ty::transport {

namespace {

// Reads carrier records until the socket fails, a record has a bad length or
// the consumer is gone. Only data frames are passed on; anything else that
// arrives on an open link is dropped.
void tcp_reader_loop(Socket socket, core::Sender<ty::protocol::ReceivedData> queue) {
  for (;;) {
    auto record = read_frame(socket);
    if (!record) return;
    auto frame = ty::protocol::decode_relay_frame(*record);
    // A record that does not decode is skipped and the link stays up; only a failed read or a
    // failed queue send ends the loop.
    if (!frame) continue;
    auto* data = std::get_if<ty::protocol::RelayData>(&*frame);
    if (data == nullptr) continue;
    if (!queue.send(std::move(*data))) return;
  }
}

RelayError relay_error(PathError error) {
  // Every kind but Protocol is reported through its io part.
  if (error.kind == PathError::Kind::Protocol) return RelayError::protocol(error.frame);
  return RelayError::from_io(std::move(error.io));
}

// Splits "host:port" at its last ':' and strips the brackets of an IPv6 host.
std::pair<std::string, std::string> split_host_port(std::string_view address) {
  // "[::1]:9000" gives host "::1" and port "9000". Without a ':' the whole text is the host and
  // the port is empty.
  const auto colon = address.rfind(':');
  std::string_view host = address.substr(0, colon);
  std::string_view port =
      colon == std::string_view::npos ? std::string_view{} : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(port)};
}

// Tries the resolved addresses in order under one shared deadline and returns the first that
// connects, or else the error of the last attempt. With a limit of 5000 ms, a first address that
// fails after 2000 ms leaves 3000 ms for the next.
std::expected<Socket, IoError> connect_address(std::string_view address,
                                               std::chrono::milliseconds limit) {
  const auto [host, port] = split_host_port(address);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (status != 0) {
    // getaddrinfo reports through its own status codes, so its text travels in the message, which
    // IoError::text prefers over the code's text.
    return std::unexpected(
        IoError{std::make_error_code(std::errc::host_unreachable), ::gai_strerror(status)});
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  // The clock starts after the name lookup, so the limit covers the connection attempts alone.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  IoError last{std::make_error_code(std::errc::host_unreachable), "adres bulunamadı"};
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast cuts off fractions, so less than one millisecond left already counts as expired.
    if (left <= std::chrono::milliseconds::zero()) return std::unexpected(io_error(ETIMEDOUT));
    auto socket = connect_with_timeout(entry->ai_addr, entry->ai_addrlen, left);
    if (socket) return socket;
    last = socket.error();
  }
  return std::unexpected(last);
}

}  // namespace

TcpLink::TcpLink(TransportKind kind, Socket socket,
                 core::Receiver<ty::protocol::ReceivedData> incoming, ty::protocol::Role role,
                 std::jthread reader)
    : kind_(kind),
      socket_(std::move(socket)),
      incoming_(std::move(incoming)),
      role_(role),
      reader_(std::move(reader)) {}

// The shutdown reaches the reader although it reads from another descriptor, because both belong
// to the same connection.
TcpLink::~TcpLink() {
  // The reader waits either in a read (ended by the shutdown) or for room in
  // the queue (ended by dropping the queue's receiving end).
  shutdown_both(socket_);
  { auto dropped = std::move(incoming_); }
  if (reader_.joinable()) reader_.join();
}

std::expected<void, TransportError> TcpLink::send(std::uint64_t seq,
                                                  std::span<const std::uint8_t> payload) {
  // Encoding needs no shared state that changes, so it happens before the lock. The lock then
  // keeps records from different threads from mixing on the stream.
  auto frame = ty::protocol::encode_relay_data(role_, seq, payload);
  if (!frame) return std::unexpected(transport_protocol_error(kind_, frame.error()));
  std::lock_guard lock(send_mutex_);
  auto written = write_frame(socket_, *frame);
  if (!written) {
    if (written.error().kind == PathError::Kind::Protocol)
      return std::unexpected(transport_protocol_error(kind_, written.error().frame));
    return std::unexpected(transport_io_error(kind_, written.error().io));
  }
  return {};
}

// Turns a queue result into the transport's three outcomes: a frame, an empty optional when
// nothing has arrived yet, or an aborted connection for any other queue error.
std::expected<std::optional<ty::protocol::ReceivedData>, TransportError> TcpLink::received(
    std::expected<ty::protocol::ReceivedData, core::QueueError> item) const {
  if (item) return std::optional<ty::protocol::ReceivedData>(std::move(*item));
  if (item.error() == core::QueueError::Empty || item.error() == core::QueueError::Timeout)
    return std::optional<ty::protocol::ReceivedData>{};
  return std::unexpected(transport_io_error(kind_, connection_aborted_error()));
}

std::expected<std::optional<ty::protocol::ReceivedData>, TransportError> TcpLink::try_recv() {
  return received(incoming_.try_recv());
}

std::expected<std::optional<ty::protocol::ReceivedData>, TransportError> TcpLink::recv_for(
    std::chrono::milliseconds wait) {
  return received(incoming_.recv_for(wait));
}

std::expected<std::unique_ptr<TcpLink>, IoError> start_tcp_link(Socket socket,
                                                                ty::protocol::Role role,
                                                                TransportKind kind,
                                                                TcpLinkTimings timings) {
  // connect_tcp_relay leaves its acknowledgement time-out on the socket. If it stayed, a quiet
  // link would fail the reader's next read and end the loop.
  if (auto cleared = set_read_timeout(socket, std::nullopt); !cleared)
    return std::unexpected(cleared.error());
  if (auto timed = set_write_timeout(socket, timings.write); !timed)
    return std::unexpected(timed.error());
  // With a descriptor of its own, the reader never depends on the one held by the TcpLink.
  auto reader_socket = duplicate(socket);
  if (!reader_socket) return std::unexpected(reader_socket.error());
  // The bound limits memory: when the consumer falls behind, the reader waits for room and stops
  // reading from the socket.
  auto [sender, receiver] = core::bounded_channel<ty::protocol::ReceivedData>(kLinkQueueCapacity);
  // The lambda is mutable because it moves the socket and the sender out of its captures into the
  // loop, which then owns them.
  auto reader = core::spawn_named_jthread(
      "ty-relay-reader",
      [reader_socket = std::move(*reader_socket), sender = std::move(sender)]() mutable {
        tcp_reader_loop(std::move(reader_socket), std::move(sender));
      });
  if (!reader) return std::unexpected(IoError{reader.error(), {}});
  return std::make_unique<TcpLink>(kind, std::move(socket), std::move(receiver), role,
                                   std::move(*reader));
}

std::expected<std::unique_ptr<TcpLink>, RelayError> connect_tcp_relay(std::string_view address,
                                                                      std::string_view session_id,
                                                                      ty::protocol::Role role,
                                                                      std::string_view ticket,
                                                                      TcpLinkTimings timings) {
  auto socket = connect_address(address, timings.relay_connect);
  if (!socket) return std::unexpected(RelayError::from_io(socket.error()));
  if (auto set = set_no_delay(*socket); !set)
    return std::unexpected(RelayError::from_io(set.error()));
  // Bounds the wait for the answer to the join; start_tcp_link removes it again.
  if (auto set = set_read_timeout(*socket, timings.relay_acknowledge); !set)
    return std::unexpected(RelayError::from_io(set.error()));
  if (auto set = set_write_timeout(*socket, timings.write); !set)
    return std::unexpected(RelayError::from_io(set.error()));

  auto join = ty::protocol::encode_relay_join(role, session_id, ticket);
  if (!join) return std::unexpected(RelayError::protocol(join.error()));
  if (auto sent = write_frame(*socket, *join); !sent)
    return std::unexpected(relay_error(sent.error()));

  auto answer = read_frame(*socket);
  if (!answer) return std::unexpected(relay_error(answer.error()));
  auto frame = ty::protocol::decode_relay_frame(*answer);
  if (!frame) return std::unexpected(RelayError::protocol(frame.error()));
  const auto* ack = std::get_if<ty::protocol::RelayAck>(&*frame);
  // Any other frame, or an acknowledgement with another status, counts as a rejected join.
  if (ack == nullptr || ack->status != ty::protocol::AckStatus::Ok)
    return std::unexpected(RelayError::join_rejected());

  auto link = start_tcp_link(std::move(*socket), role, TransportKind::TcpRelay, timings);
  if (!link) return std::unexpected(RelayError::from_io(link.error()));
  return std::move(*link);
}

}  // namespace ty::transport
