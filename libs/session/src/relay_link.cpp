#include "ty/session/relay_link.hpp"

#include <string>

#include "ty/core/logging/log.hpp"
#include "ty/core/strict_json.hpp"
#include "ty/session/session_cipher.hpp"

namespace ty::session {
namespace {

constexpr std::string_view kTarget = "ty_desktop::relaybridge";

std::optional<WireEnvelope> read_relay_envelope(std::span<const std::uint8_t> payload) {
  namespace json = core::json;
  auto root =
      json::parse(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!root) return std::nullopt;
  auto record = root->record("struct Envelope", {"seq", "nonceHex", "ciphertextHex"});
  if (!record) return std::nullopt;
  auto seq = record->required<std::uint64_t>("seq");
  auto nonce = record->required<std::string>("nonceHex");
  auto ciphertext = record->required<std::string>("ciphertextHex");
  if (!seq || !nonce || !ciphertext) return std::nullopt;
  return WireEnvelope{*seq, std::move(*nonce), std::move(*ciphertext)};
}

// The raw sealed bytes, else a JSON envelope whose own number is the frame's.
template <class OpenRaw, class OpenHex>
std::optional<Bytes> open_payload(std::uint64_t seq, std::span<const std::uint8_t> payload,
                                  OpenRaw open_raw, OpenHex open_hex) {
  if (auto plain = open_raw(payload)) return std::move(*plain);
  if (payload.empty() || payload.front() != '{') return std::nullopt;
  auto envelope = read_relay_envelope(payload);
  if (!envelope || envelope->seq != seq) return std::nullopt;
  auto plain = open_hex(*envelope);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

}  // namespace

std::vector<RelayItem> relay_receive(const RelayLink& holder) {
  std::vector<RelayItem> items;
  std::lock_guard lock(holder.slot_->mutex);
  auto& transport = holder.slot_->transport;
  if (!transport) return items;
  while (items.size() < kRelayReceiveBatch) {
    auto next = ty::transport::transport_try_recv(*transport);
    if (!next) {
      core::log_warn(kTarget, "doğrudan/relay alımı koptu", {{"error", next.error().text()}});
      transport.reset();
      break;
    }
    if (!next->has_value()) break;
    items.push_back(RelayItem{(*next)->seq, std::move((*next)->payload)});
  }
  return items;
}

RelayLink::RelayLink() : slot_(std::make_shared<Slot>()) {}

void RelayLink::store(std::unique_ptr<ty::transport::Transport> transport) const {
  std::unique_ptr<ty::transport::Transport> previous;
  {
    std::lock_guard lock(slot_->mutex);
    previous = std::exchange(slot_->transport, std::move(transport));
  }
  // The old link closes outside the lock.
}

bool relay_link_up(const RelayLink& holder) {
  std::lock_guard lock(holder.slot_->mutex);
  return holder.slot_->transport != nullptr;
}

bool relay_send(const RelayLink& holder, std::uint64_t seq, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(holder.slot_->mutex);
  auto& transport = holder.slot_->transport;
  if (!transport) return false;
  auto sent = ty::transport::transport_send(*transport, seq, bytes);
  if (sent) return true;
  if (sent.error().is_protocol()) {
    core::log_warn(
        kTarget, "mesaj relay'e sığmadı; HTTP yedeğiyle gidecek",
        {{"error", sent.error().text()}, {"bytes", static_cast<std::uint64_t>(bytes.size())}});
    return false;
  }
  core::log_warn(kTarget, "doğrudan/relay bağlantısı koptu", {{"error", sent.error().text()}});
  transport.reset();
  return false;
}

void close_relay_link(const RelayLink& holder) {
  std::unique_ptr<ty::transport::Transport> previous;
  {
    std::lock_guard lock(holder.slot_->mutex);
    previous = std::move(holder.slot_->transport);
  }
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
