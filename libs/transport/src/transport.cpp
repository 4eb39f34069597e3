/*
 * Builds and describes the error values shared by the transports, and provides a transport pair
 * that works in memory. A TransportError holds either a RelayError or a PathError, and the
 * transport kind decides which one the helper functions create. The in-process pair joins two ends
 * through two bounded queues and reports its failures through the same helpers.
 */
#include "ty/transport/transport.hpp"

#include "ty/core/bounded_queue.hpp"

namespace ty::transport {

// A message, such as the resolver's text, wins over the code. Errors made by io_error leave it
// empty and show the system's text.
std::string IoError::text() const {
  return message.empty() ? code.message() : message;
}

IoError connection_aborted_error() {
  return IoError{std::make_error_code(std::errc::connection_aborted), {}};
}

std::string RelayError::text() const {
  switch (kind) {
    case Kind::Io:
      return "bağlantı: " + io.text();
    case Kind::Protocol:
      return "protokol: " + std::string(ty::protocol::frame_error_text(frame));
    case Kind::JoinRejected:
      return "katılım reddedildi";
  }
  // Reached only if kind holds a value outside the enumerators.
  return {};
}

std::string PathError::text() const {
  switch (kind) {
    case Kind::Io:
      return "bağlantı: " + io.text();
    case Kind::Protocol:
      return "protokol: " + std::string(ty::protocol::frame_error_text(frame));
    case Kind::P2pFailed:
      return "p2p başarısız";
    case Kind::SessionMismatch:
      return "oturum uyuşmazlığı";
  }
  return {};
}

std::string TransportError::text() const {
  // Works for each alternative of the variant as long as it has a text() method.
  return std::visit([](const auto& inner) { return inner.text(); }, error);
}

bool TransportError::is_protocol() const {
  if (const auto* relay = std::get_if<RelayError>(&error))
    return relay->kind == RelayError::Kind::Protocol;
  // std::get throws when the variant holds something else, so a third alternative would need its
  // own branch here and in is_io.
  return std::get<PathError>(error).kind == PathError::Kind::Protocol;
}

bool TransportError::is_io() const {
  if (const auto* relay = std::get_if<RelayError>(&error))
    return relay->kind == RelayError::Kind::Io;
  return std::get<PathError>(error).kind == PathError::Kind::Io;
}

// Direct links report a PathError, all other kinds a RelayError. The caller's kind therefore fixes
// which alternative is stored.
TransportError transport_io_error(TransportKind kind, IoError error) {
  if (kind == TransportKind::Direct) return {PathError::from_io(std::move(error))};
  return {RelayError::from_io(std::move(error))};
}

TransportError transport_protocol_error(TransportKind kind, ty::protocol::FrameError error) {
  if (kind == TransportKind::Direct) return {PathError::protocol(error)};
  return {RelayError::protocol(error)};
}

namespace {

// One end of an in-memory link. It sends into one queue and receives from another, and the
// opposite end holds the other side of each.
class InProcessEnd final : public Transport {
  std::expected<std::optional<ty::protocol::ReceivedData>, TransportError> received(
      std::expected<ty::protocol::ReceivedData, core::QueueError> frame) const {
    if (frame) return std::optional<ty::protocol::ReceivedData>(std::move(*frame));
    if (frame.error() == core::QueueError::Empty || frame.error() == core::QueueError::Timeout)
      return std::optional<ty::protocol::ReceivedData>{};
    return std::unexpected(transport_io_error(kind_, connection_aborted_error()));
  }

 public:
  InProcessEnd(ty::protocol::Role role, TransportKind kind,
               core::Sender<ty::protocol::ReceivedData> outgoing,
               core::Receiver<ty::protocol::ReceivedData> incoming)
      : role_(role), kind_(kind), outgoing_(std::move(outgoing)), incoming_(std::move(incoming)) {}

  TransportKind kind() const override { return kind_; }

  std::expected<void, TransportError> send(std::uint64_t seq,
                                           std::span<const std::uint8_t> payload) override {
    // Applies the relay's payload limit although nothing is encoded here; a payload of exactly
    // kMaxRelayPayload bytes still passes.
    if (payload.size() > ty::protocol::kMaxRelayPayload)
      return std::unexpected(transport_protocol_error(kind_, ty::protocol::FrameError::TooBig));
    // The span belongs to the caller, so the bytes are copied. The frame carries the sender's
    // role, as the receiver expects to learn who sent it.
    ty::protocol::ReceivedData frame{role_, seq,
                                     std::vector<std::uint8_t>(payload.begin(), payload.end())};
    // A failed queue send is reported as an aborted connection, just as received does for a closed
    // queue.
    if (!outgoing_.send(std::move(frame)))
      return std::unexpected(transport_io_error(kind_, connection_aborted_error()));
    return {};
  }

  std::expected<std::optional<ty::protocol::ReceivedData>, TransportError> try_recv() override {
    return received(incoming_.try_recv());
  }

  std::expected<std::optional<ty::protocol::ReceivedData>, TransportError> recv_for(
      std::chrono::milliseconds wait) override {
    return received(incoming_.recv_for(wait));
  }

 private:
  ty::protocol::Role role_;
  TransportKind kind_;
  core::Sender<ty::protocol::ReceivedData> outgoing_;
  core::Receiver<ty::protocol::ReceivedData> incoming_;
};

}  // namespace

InProcessPair make_in_process_pair(ty::protocol::Role first_role, ty::protocol::Role second_role,
                                   TransportKind kind, std::size_t capacity) {
  // Each direction has its own queue with the full capacity: with 4, four frames can wait each
  // way. The sender of one queue and the receiver of the other go to the same end, so what one
  // sends the other receives.
  auto [to_second, second_incoming] = core::bounded_channel<ty::protocol::ReceivedData>(capacity);
  auto [to_first, first_incoming] = core::bounded_channel<ty::protocol::ReceivedData>(capacity);
  InProcessPair pair;
  pair.first = std::make_unique<InProcessEnd>(first_role, kind, std::move(to_second),
                                              std::move(first_incoming));
  pair.second = std::make_unique<InProcessEnd>(second_role, kind, std::move(to_first),
                                               std::move(second_incoming));
  return pair;
}

}  // namespace ty::transport
