/*
 * Gives transport errors their Turkish texts, sorts and builds them by transport kind, and
 * supplies a transport whose two ends live in one process. The ends made by make_in_process_pair
 * are joined by two bounded queues, one for each direction. Failures of these queues become the
 * same error types that a direct or relayed connection reports, so calling code can handle them
 * alike.
 */
#include "ty/relay/transport.hpp"

#include "ty/core/bounded_queue.hpp"

namespace ty::relay {

std::string_view role_name(Role role) {
  return role == Role::Client ? "Client" : "Viewer";
}

std::string_view frame_error_text(FrameError error) {
  switch (error) {
    case FrameError::Invalid:
      return "geçersiz çerçeve";
    case FrameError::TooBig:
      return "çerçeve çok büyük";
    case FrameError::Truncated:
      return "eksik veri";
  }
  return "geçersiz çerçeve";
}

std::string IoError::text() const {
  // A message set by hand wins; without one, as in connection_aborted_error, the text comes from
  // the error code.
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
      return "protokol: " + std::string(frame_error_text(frame));
    case Kind::JoinRejected:
      return "katılım reddedildi";
  }
  return {};
}

std::string PathError::text() const {
  switch (kind) {
    case Kind::Io:
      return "bağlantı: " + io.text();
    case Kind::Protocol:
      return "protokol: " + std::string(frame_error_text(frame));
    case Kind::P2pFailed:
      return "p2p başarısız";
    case Kind::SessionMismatch:
      return "oturum uyuşmazlığı";
  }
  return {};
}

std::string TransportError::text() const {
  return std::visit([](const auto& inner) { return inner.text(); }, error);
}

bool TransportError::is_protocol() const {
  // What is not a RelayError is taken to be a PathError. If the variant gained another
  // alternative, the std::get below would throw std::bad_variant_access; is_io relies on the same
  // assumption.
  if (const auto* relay = std::get_if<RelayError>(&error))
    return relay->kind == RelayError::Kind::Protocol;
  return std::get<PathError>(error).kind == PathError::Kind::Protocol;
}

bool TransportError::is_io() const {
  if (const auto* relay = std::get_if<RelayError>(&error))
    return relay->kind == RelayError::Kind::Io;
  return std::get<PathError>(error).kind == PathError::Kind::Io;
}

TransportError transport_io_error(TransportKind kind, IoError error) {
  // Only Direct maps to PathError; any other kind, including one added later, gets a RelayError.
  if (kind == TransportKind::Direct) return {PathError::from_io(std::move(error))};
  return {RelayError::from_io(std::move(error))};
}

TransportError transport_protocol_error(TransportKind kind, FrameError error) {
  if (kind == TransportKind::Direct) return {PathError::protocol(error)};
  return {RelayError::protocol(error)};
}

namespace {

class InProcessEnd final : public Transport {
 public:
  InProcessEnd(Role role, TransportKind kind, core::Sender<ReceivedData> outgoing,
               core::Receiver<ReceivedData> incoming)
      : role_(role), kind_(kind), outgoing_(std::move(outgoing)), incoming_(std::move(incoming)) {}

  TransportKind kind() const override { return kind_; }

  std::expected<void, TransportError> send(std::uint64_t seq,
                                           std::span<const std::uint8_t> payload) override {
    // Checked before the payload is copied, so a refused send queues nothing; exactly
    // kMaxRelayPayload bytes still pass.
    if (payload.size() > kMaxRelayPayload)
      return std::unexpected(transport_protocol_error(kind_, FrameError::TooBig));
    // The frame bears the sender's own role, so the other end sees who sent it. The payload is
    // copied, so the caller's buffer need only last for the call.
    ReceivedData frame{role_, seq, std::vector<std::uint8_t>(payload.begin(), payload.end())};
    if (!outgoing_.send(std::move(frame)))
      return std::unexpected(transport_io_error(kind_, connection_aborted_error()));
    return {};
  }

  std::expected<std::optional<ReceivedData>, TransportError> try_recv() override {
    auto frame = incoming_.try_recv();
    if (frame) return std::optional<ReceivedData>(std::move(*frame));
    // An empty queue is a success holding no frame, which lets a polling caller tell "nothing yet"
    // from a lost connection.
    if (frame.error() == core::QueueError::Empty) return std::optional<ReceivedData>{};
    return std::unexpected(transport_io_error(kind_, connection_aborted_error()));
  }

 private:
  Role role_;
  TransportKind kind_;
  core::Sender<ReceivedData> outgoing_;
  core::Receiver<ReceivedData> incoming_;
};

}  // namespace

InProcessPair make_in_process_pair(Role first_role, Role second_role, TransportKind kind,
                                   std::size_t capacity) {
  // Each channel serves one direction and the ends are crossed below: first sends into to_second,
  // and second reads the same channel through second_incoming. The capacity applies to each
  // direction separately.
  auto [to_second, second_incoming] = core::bounded_channel<ReceivedData>(capacity);
  auto [to_first, first_incoming] = core::bounded_channel<ReceivedData>(capacity);
  InProcessPair pair;
  pair.first = std::make_unique<InProcessEnd>(first_role, kind, std::move(to_second),
                                              std::move(first_incoming));
  pair.second = std::make_unique<InProcessEnd>(second_role, kind, std::move(to_first),
                                               std::move(second_incoming));
  return pair;
}

}  // namespace ty::relay
