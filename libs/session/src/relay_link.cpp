/*
 * Keeps a session's current transport in a shared slot and moves numbered payloads through it. A
 * caller takes a shared handle with current(), works on it without holding the slot's mutex, and
 * after a failure passes that same handle to drop(), which empties the slot only if that link is
 * still stored. Sends marked for keeping are remembered for a limited time and size, so that a
 * broken link turns them into lost items for take_lost_sends(). Received payloads are opened as
 * raw sealed bytes first and as a JSON envelope second.
 */
#include "ty/session/relay_link.hpp"

#include <string>

#include "ty/core/logging/log.hpp"
#include "ty/protocol/api/body_reader.hpp"
#include "ty/session/session_cipher.hpp"

namespace ty::session {
namespace {

constexpr std::string_view kTarget = "ty_desktop::relaybridge";

std::optional<WireEnvelope> read_relay_envelope(std::span<const std::uint8_t> payload) {
  auto envelope = ty::protocol::api::read_body<WireEnvelope>(
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!envelope) return std::nullopt;
  return std::move(*envelope);
}

// The raw sealed bytes, else a JSON envelope whose own number is the frame's.
template <class OpenRaw, class OpenHex>
std::optional<Bytes> open_payload(std::uint64_t seq, std::span<const std::uint8_t> payload,
                                  OpenRaw open_raw, OpenHex open_hex) {
  // The raw form is tried even when the payload starts with '{', because sealed bytes begin with a
  // random nonce that can start with that byte (0x7B) too. The first byte can therefore rule out
  // JSON but cannot prove it.
  if (auto plain = open_raw(payload)) return std::move(*plain);
  if (payload.empty() || payload.front() != '{') return std::nullopt;
  auto envelope = read_relay_envelope(payload);
  // The hex path authenticates the envelope's own number and never sees the frame's. Without this
  // comparison an envelope numbered 7 would open inside frame 9.
  if (!envelope || envelope->seq != seq) return std::nullopt;
  auto plain = open_hex(*envelope);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

}  // namespace

namespace {

using Received =
    std::expected<std::optional<ty::protocol::ReceivedData>, ty::transport::TransportError>;

// Appends what `next` brought; false when there is nothing more to take now
// (an empty queue, or the link's end, in which case `ended` is set).
bool take(Received next, std::vector<RelayItem>& items, bool& ended) {
  if (!next) {
    core::log_warn(kTarget, "doğrudan/relay alımı koptu", {{"error", next.error().text()}});
    ended = true;
    return false;
  }
  if (!next->has_value()) return false;
  items.push_back(RelayItem{(*next)->seq, std::move((*next)->payload)});
  return true;
}

}  // namespace

RelayLink::Held RelayLink::current() const {
  std::lock_guard lock(slot_->mutex);
  return slot_->transport;
}

// Takes the link that failed, not just "the current one". If a sender and a receiver both fail on
// link A and B is stored between their calls, the second call finds B and leaves it alone.
void RelayLink::drop(const Held& failed) const {
  Held previous;
  {
    std::lock_guard lock(slot_->mutex);
    if (slot_->transport != failed) return;
    previous = std::move(slot_->transport);
    // What the failed link took lately may not have reached the peer.
    const auto since = std::chrono::steady_clock::now() - kRelayResendWindow;
    // Lost items are appended, so those of an earlier failure that nobody has taken yet stay in
    // front. Kept sends older than the window are not queued again and vanish with the clear
    // below.
    for (Kept& kept : slot_->kept)
      if (kept.sent >= since) slot_->lost.push_back(std::move(kept.item));
    slot_->kept.clear();
    slot_->kept_bytes = 0;
  }
  // The link closes outside the lock, when its last user lets it go.
}

// Clears the kept sends without moving them to the lost list: storing a new link or closing one is
// not treated as a failure, and only drop() fills that list. The old handle is returned so that
// the caller releases it after the mutex is free.
RelayLink::Held RelayLink::exchange(Held next) const {
  std::lock_guard lock(slot_->mutex);
  slot_->kept.clear();
  slot_->kept_bytes = 0;
  return std::exchange(slot_->transport, std::move(next));
}

std::vector<RelayItem> relay_receive(const RelayLink& holder) {
  return relay_receive_for(holder, std::chrono::milliseconds::zero());
}

std::vector<RelayItem> relay_receive_for(const RelayLink& holder, std::chrono::milliseconds wait) {
  std::vector<RelayItem> items;
  const RelayLink::Held transport = holder.current();
  // The result is also empty when a link is up but has brought nothing, so a caller that must tell
  // the cases apart asks relay_link_up().
  if (!transport) return items;
  bool ended = false;
  // Only this first take may wait. The loop below drains what is already queued and stops at
  // kRelayReceiveBatch items, leaving the rest for the next call.
  bool more = wait > std::chrono::milliseconds::zero()
                  ? take(ty::transport::transport_recv_for(*transport, wait), items, ended)
                  : take(ty::transport::transport_try_recv(*transport), items, ended);
  while (more && items.size() < kRelayReceiveBatch)
    more = take(ty::transport::transport_try_recv(*transport), items, ended);
  // Items taken before the link ended are still returned; the drop affects later calls.
  if (ended) holder.drop(transport);
  return items;
}

RelayLink::RelayLink() : slot_(std::make_shared<Slot>()) {}

void RelayLink::keep(const Held& link, std::uint64_t seq,
                     std::span<const std::uint8_t> bytes) const {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(slot_->mutex);
  // A link replaced or dropped meanwhile: its sends are not this link's.
  if (slot_->transport != link) return;
  auto& kept = slot_->kept;
  kept.push_back(Kept{RelayItem{seq, Bytes(bytes.begin(), bytes.end())}, now});
  slot_->kept_bytes += bytes.size();
  // Evicts from the oldest end until both the age and the byte limit hold. A single payload larger
  // than kRelayResendBytes pushes out everything, itself included, and the check for an empty list
  // then ends the loop.
  while (!kept.empty() &&
         (kept.front().sent < now - kRelayResendWindow || slot_->kept_bytes > kRelayResendBytes)) {
    slot_->kept_bytes -= kept.front().item.payload.size();
    kept.pop_front();
  }
}

void RelayLink::store(std::unique_ptr<ty::transport::Transport> transport) const {
  // The old link closes outside the lock.
  const Held previous = exchange(Held(std::move(transport)));
}

bool relay_link_up(const RelayLink& holder) {
  return holder.current() != nullptr;
}

bool relay_send(const RelayLink& holder, std::uint64_t seq, std::span<const std::uint8_t> bytes,
                bool keep) {
  const RelayLink::Held transport = holder.current();
  if (!transport) return false;
  std::expected<void, ty::transport::TransportError> sent;
  {
    // Sends run one at a time under a mutex of their own, so a slow send does not block current(),
    // drop() or store(), which need only the slot's mutex.
    std::lock_guard lock(holder.slot_->send_mutex);
    sent = ty::transport::transport_send(*transport, seq, bytes);
  }
  if (sent) {
    if (keep) holder.keep(transport, seq, bytes);
    return true;
  }
  // A protocol error concerns this message, not the connection, so the link stays stored for the
  // next send. Other errors drop it below; the caller gets false either way.
  if (sent.error().is_protocol()) {
    core::log_warn(
        kTarget, "mesaj relay'e sığmadı; HTTP yedeğiyle gidecek",
        {{"error", sent.error().text()}, {"bytes", static_cast<std::uint64_t>(bytes.size())}});
    return false;
  }
  core::log_warn(kTarget, "doğrudan/relay bağlantısı koptu", {{"error", sent.error().text()}});
  holder.drop(transport);
  return false;
}

std::vector<RelayItem> take_lost_sends(const RelayLink& holder) {
  std::lock_guard lock(holder.slot_->mutex);
  // Swapping in an empty list hands out each lost item once.
  return std::exchange(holder.slot_->lost, {});
}

void close_relay_link(const RelayLink& holder) {
  // The link closes outside the lock.
  const RelayLink::Held previous = holder.exchange(nullptr);
}

std::optional<Bytes> open_relay_payload(std::span<const std::uint8_t> key,
                                        std::string_view session_id, std::string_view direction,
                                        std::uint64_t seq, std::span<const std::uint8_t> payload) {
  return open_payload(
      seq, payload,
      [&](std::span<const std::uint8_t> sealed) {
        return open_envelope(key, session_id, direction, seq, sealed);
      },
      [&](const WireEnvelope& envelope) {
        return open_envelope_hex(key, session_id, direction, envelope);
      });
}

std::optional<Bytes> open_relay_payload(const SessionCipher& cipher, std::string_view direction,
                                        std::uint64_t seq, std::span<const std::uint8_t> payload) {
  return open_payload(
      seq, payload,
      [&](std::span<const std::uint8_t> sealed) { return cipher.open(direction, seq, sealed); },
      [&](const WireEnvelope& envelope) { return cipher.open_hex(direction, envelope); });
}

}  // namespace ty::session
