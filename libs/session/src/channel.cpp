/*
 * Carries a session's sealed messages both ways, over the held link when it takes them and
 * otherwise as envelopes through the session API. A ChannelState comes first: repeated calls of
 * establish_channel derive its key and wait for the peer's confirmation, and open_channel_link
 * then makes links with a key of their own. State and links draw message numbers from one shared
 * counter, so this end does not give two messages the same number. Receivers pass what arrives
 * through a ReplayWindow, which lets a message that came both ways through once.
 */
#include "ty/session/channel.hpp"

#include <algorithm>
#include <array>

#include "ty/crypto/crypto.hpp"
#include "ty/protocol/signed_text.hpp"
#include "ty/core/hex.hpp"
#include "ty/core/logging/log.hpp"
#include "ty/session/api.hpp"
#include "ty/networking/http_client.hpp"

namespace ty::session {
namespace {

constexpr std::string_view kTarget = "ty_desktop::channel";

// The session id goes into request paths unencoded; one that is not of the
// session id form could steer a request elsewhere, so none is made for it.
std::optional<std::string> session_url(const ApiClient& api, std::string_view session_id,
                                       std::string_view rest) {
  // Session ids are held to the same form as request ids. A refused id looks to the callers like a
  // failed request.
  if (!is_valid_request_id(session_id)) return std::nullopt;
  std::string path = "/v1/sessions/";
  path.append(session_id);
  path.append(rest);
  return api.url(path);
}

// The view points into the caller's ticket, which must outlive the request.
std::optional<std::string_view> bearer(std::string_view relay_ticket) {
  if (relay_ticket.empty()) return std::nullopt;
  return relay_ticket;
}

// A refused id and a failed request both give nullopt; callers that poll simply ask again on their
// next round.
std::optional<std::string> http_get(const ApiClient& api, std::string_view session_id,
                                    std::string_view rest, std::string_view relay_ticket) {
  auto url = session_url(api, session_id, rest);
  if (!url) return std::nullopt;
  auto answer = api.http().get(*url, bearer(relay_ticket));
  if (!answer) return std::nullopt;
  return std::move(answer->body);
}

bool http_post(const ApiClient& api, std::string_view session_id, std::string_view rest,
               std::string_view body, std::string_view relay_ticket) {
  auto url = session_url(api, session_id, rest);
  if (!url) return false;
  return api.http().post_json(*url, body, bearer(relay_ticket)).has_value();
}

// `peer` goes into the query unencoded, so it must be a plain direction word. With "x" and 41 the
// result is "/envelopes?direction=x&after=41".
std::string envelopes_query(std::string_view peer, std::uint64_t after) {
  std::string rest = "/envelopes?direction=";
  rest.append(peer);
  rest.append("&after=");
  rest.append(std::to_string(after));
  return rest;
}

// Nullopt means that no readable reply came, an empty list that the reply held nothing. Callers
// report only the latter to the replay window.
std::optional<std::vector<WireEnvelope>> fetch_envelopes(const ApiClient& api,
                                                         std::string_view session_id,
                                                         std::string_view peer, std::uint64_t after,
                                                         std::string_view relay_ticket) {
  auto body = http_get(api, session_id, envelopes_query(peer, after), relay_ticket);
  if (!body) return std::nullopt;
  return read_envelope_list(*body);
}

// Opens the fetched envelopes that the window admits, in the order received;
// `open` turns one envelope into its plaintext.
template <class Open, class Deliver>
void open_fetched(Open open, const std::vector<WireEnvelope>& envelopes, ReplayWindow& window,
                  Deliver deliver) {
  bool delivered = false;
  // Counts every envelope of the reply, also those skipped below. If 5, 6 and 7 arrive and only 6
  // opens, the window is told of a delivery and a highest number of 7.
  std::uint64_t reply_highest = 0;
  for (const WireEnvelope& envelope : envelopes) {
    reply_highest = std::max(reply_highest, envelope.seq);
    if (!window.admissible(envelope.seq)) continue;
    auto plain = open(envelope);
    if (!plain) continue;
    // The number is accepted only after the envelope has opened. Accepted earlier, a garbled
    // envelope numbered 9 would use up that number, and the real message 9 would then be refused.
    if (!window.accept(envelope.seq)) continue;
    delivered = true;
    deliver(envelope.seq, std::move(*plain));
  }
  // Runs once per reply, also for an empty one (false and 0), because the window supplies the
  // `after` value of the next poll.
  window.note_reply(delivered, reply_highest);
}

// A screen frame or tile: the next picture replaces it, so one lost with a
// failed link is not sent again.
bool is_picture(std::span<const std::uint8_t> plaintext) {
  // The tag view below reads four bytes, so a shorter message must be turned away first; it counts
  // as no picture and is kept for sending again.
  if (plaintext.size() < 4) return false;
  const std::string_view tag(reinterpret_cast<const char*>(plaintext.data()), 4);
  return tag == "TYF1" || tag == "TYF2" || tag == "TYT1" || tag == "TYT2";
}

// Posts as envelopes what a failed link of `relay` had taken in its last
// seconds; the peer's replay window drops what did arrive.
void post_lost_sends(const ApiClient& api, std::string_view session_id, std::string_view own,
                     const RelayLink& relay, std::string_view relay_ticket) {
  // Each lost message is handed out once, so two threads that arrive here together do not post the
  // same one twice.
  for (const RelayItem& lost : take_lost_sends(relay)) {
    // The bytes sealed for the link are posted under their old number, not sealed anew; only an
    // unchanged number lets the peer recognise a message it already has.
    auto envelope = split_sealed_hex(lost.seq, lost.payload);
    if (envelope) (void)post_envelope(api, session_id, own, *envelope, relay_ticket);
  }
}

// Any `peer` other than the client direction is taken for the viewer's.
std::string_view own_direction(std::string_view peer) {
  return peer == kClientDirection ? kViewerDirection : kClientDirection;
}

// Seals with the next number and sends on the link, else as an envelope;
// `seal` seals the message under a given number.
template <class Seal>
bool send_sealed(const ApiClient& api, const std::string& session_id, std::string_view relay_ticket,
                 const SendCounter& counter, const RelayLink& relay, Seal seal,
                 std::string_view own, std::span<const std::uint8_t> plaintext) {
  // Relaxed order is enough, as the counter publishes no other data: two threads that find it at
  // 12 still get 12 and 13. A number is used up even when sealing or sending fails, so the peer
  // must expect gaps.
  const std::uint64_t seq = counter->fetch_add(1, std::memory_order_relaxed);
  auto sealed = seal(seq);
  if (!sealed) return false;
  // False covers no link, a message too large for a frame and a link that broke. In each case the
  // same sealed bytes go on as an envelope under the same number.
  if (relay_send(relay, seq, *sealed, !is_picture(plaintext))) return true;
  // What the failed link had taken goes out before the current message. That message is not among
  // the lost ones, since only messages the link took are kept, so it is posted once.
  post_lost_sends(api, session_id, own, relay, relay_ticket);
  auto envelope = split_sealed_hex(seq, *sealed);
  if (!envelope) return false;
  return post_envelope(api, session_id, own, *envelope, relay_ticket);
}

}  // namespace

// The counter is shared so that links opened from this state carry on its numbering instead of
// starting again. The ready confirmation has a fixed number of its own and does not draw from it.
ChannelState::ChannelState(std::string session_id_, EphemeralKey ephemeral_, RelayLink relay_,
                           bool handshake_posted_, std::string relay_ticket_)
    : session_id(std::move(session_id_)),
      relay_ticket(std::move(relay_ticket_)),
      ephemeral(std::move(ephemeral_)),
      send_counter(std::make_shared<std::atomic<std::uint64_t>>(kFirstMessageSeq)),
      relay(std::move(relay_)),
      handshake_posted(handshake_posted_) {}

// The handshake counts as not yet posted; post_handshake must succeed in sending it before the
// channel can be established.
ChannelState new_client_channel(std::string session_id, RelayLink relay, std::string relay_ticket) {
  return ChannelState(std::move(session_id), generate_ephemeral_key(), std::move(relay), false,
                      std::move(relay_ticket));
}

// The viewer's public key reaches the server when the session is redeemed, so no handshake is
// owed. `ephemeral` must be the key whose public half was sent then, or the two ends derive
// different keys.
ChannelState new_viewer_channel(std::string session_id, EphemeralKey ephemeral, RelayLink relay,
                                std::string relay_ticket) {
  return ChannelState(std::move(session_id), std::move(ephemeral), std::move(relay), true,
                      std::move(relay_ticket));
}

// The cipher is built from the members, since the parameters have been moved from by then. Members
// are initialised in declaration order, so `key_` and `session_id_` must stay declared before
// `cipher_`.
ChannelLink::ChannelLink(std::string session_id, SendCounter send_counter, RelayLink relay,
                         SessionKey key, std::string relay_ticket)
    : session_id_(std::move(session_id)),
      send_counter_(std::move(send_counter)),
      relay_(std::move(relay)),
      key_(std::move(key)),
      cipher_(key_.bytes(), session_id_),
      relay_ticket_(std::move(relay_ticket)) {}

std::string_view to_text(HandshakeBodyError error) {
  switch (error) {
    case HandshakeBodyError::InvalidKey:
      return "geçersiz anahtar";
    case HandshakeBodyError::InvalidSession:
      return "geçersiz oturum";
  }
  return "geçersiz anahtar";
}

// Both inputs are checked before anything is signed, the key first, so a call with two bad inputs
// reports InvalidKey.
std::expected<HandshakeRequest, HandshakeBodyError> build_handshake_body(
    std::string_view session_id, std::string_view ephemeral_public_hex,
    const ty::identity::DeviceIdentity& identity, core::u128 timestamp_unix_ms) {
  if (!parse_public_key_hex(ephemeral_public_hex))
    return std::unexpected(HandshakeBodyError::InvalidKey);
  if (!is_valid_request_id(session_id)) return std::unexpected(HandshakeBodyError::InvalidSession);
  std::array<std::uint8_t, 16> nonce{};
  ty::crypto::fill_random(nonce);
  HandshakeRequest request;
  request.session_id = std::string(session_id);
  request.ephemeral_public_hex = std::string(ephemeral_public_hex);
  request.timestamp_unix_ms = timestamp_unix_ms;
  request.nonce_hex = core::encode_hex(nonce);
  // The signature covers the very texts that the request carries, including the nonce as hex, so
  // the nonce must be set before this. Changing one of these fields afterwards would make the
  // signature fail.
  const std::string transcript = ty::protocol::handshake_transcript(
      session_id, ephemeral_public_hex, timestamp_unix_ms, request.nonce_hex);
  request.signature_hex = core::encode_hex(ty::identity::sign_message(identity, transcript));
  return request;
}

bool send_handshake_json(const ApiClient& api, const HandshakeRequest& request,
                         std::string_view relay_ticket) {
  return http_post(api, request.session_id, "/handshake", handshake_request_json(request),
                   relay_ticket);
}

// The client's step towards a ready channel, meant to be repeated. It returns true only on the
// call that completes the channel; once encrypted, further calls return false. After a successful
// post, later calls may leave `request` empty.
bool post_handshake(const ApiClient& api, ChannelState& state,
                    std::optional<HandshakeRequest> request) {
  if (state.encrypted) return false;
  if (request && send_handshake_json(api, *request, state.relay_ticket)) {
    state.handshake_posted = true;
  }
  // A failed post does not stop the client if an earlier one succeeded, because the flag is never
  // taken back here.
  if (!state.handshake_posted) return false;
  return establish_channel(api, state, kClientDirection, kViewerDirection);
}

// Makes one attempt and does not wait; the caller repeats it until true. The key and the sent
// confirmation are remembered in `state`, so a repeat does only what is still open, though it
// fetches the handshake each time.
bool establish_channel(const ApiClient& api, ChannelState& state, std::string_view own,
                       std::string_view peer) {
  auto body_text = http_get(api, state.session_id, "/handshake", state.relay_ticket);
  if (!body_text) return false;
  auto body = read_handshake_body(*body_text);
  if (!body) return false;

  // A key once derived stays: a later answer naming another peer key does not change it. Until the
  // peer's key appears in the answer, the attempt ends here.
  if (!state.key) {
    const auto& peer_key =
        own == kClientDirection ? body->viewer_public_hex : body->client_public_hex;
    if (!peer_key) return false;
    auto key = derive_session_key(state.ephemeral, *peer_key, text_bytes(state.session_id));
    if (!key) return false;
    state.key = std::move(*key);
  }

  // Marked as sent only after a successful post, so a failure is made good on the next call. The
  // peer's confirmation is looked for either way.
  if (!state.ready_sent) {
    auto envelope = seal_envelope_hex(state.key->bytes(), state.session_id, own,
                                      kReadyConfirmationSeq, text_bytes(kReadyConfirmation));
    if (envelope && post_envelope(api, state.session_id, own, *envelope, state.relay_ticket)) {
      state.ready_sent = true;
    }
  }

  // Messages before the confirmation are dropped, and those after it wait in `inbound` for the
  // next poll. From A, ready, B, C only B and C are kept.
  bool found = false;
  for (Bytes& message : poll_channel_messages(api, state, peer)) {
    if (found) {
      state.inbound.push_back(std::move(message));
    } else if (message.size() == kReadyConfirmation.size()) {
      found = std::equal(message.begin(), message.end(), kReadyConfirmation.begin(),
                         kReadyConfirmation.end());
    }
  }
  // The peer's confirmation opened under the derived key, which shows that both ends hold the same
  // one; only then may the channel count as encrypted.
  if (!found) return false;
  state.encrypted = true;
  core::log_info(kTarget, "encrypted channel ready; screen, mouse and keyboard may start");
  return true;
}

// Reads envelopes only, not the link held in `state`. Gives nothing before the key is derived.
std::vector<Bytes> poll_channel_messages(const ApiClient& api, ChannelState& state,
                                         std::string_view peer) {
  std::vector<Bytes> messages;
  if (!state.key) return messages;
  // Messages left over from establishing the channel are older than those fetched below, so they
  // go first. They are returned even when the fetch fails.
  while (!state.inbound.empty()) {
    messages.push_back(std::move(state.inbound.front()));
    state.inbound.pop_front();
  }
  auto envelopes = fetch_envelopes(api, state.session_id, peer, state.inbound_window.poll_after(),
                                   state.relay_ticket);
  if (!envelopes) return messages;
  const auto open = [&](const WireEnvelope& envelope) {
    return open_envelope_hex(state.key->bytes(), state.session_id, peer, envelope);
  };
  open_fetched(open, *envelopes, state.inbound_window,
               [&](std::uint64_t, Bytes plain) { messages.push_back(std::move(plain)); });
  return messages;
}

bool post_envelope(const ApiClient& api, std::string_view session_id, std::string_view direction,
                   const WireEnvelope& envelope, std::string_view relay_ticket) {
  return http_post(api, session_id, "/envelopes", envelope_request_json(direction, envelope),
                   relay_ticket);
}

bool send_channel_message(const ApiClient& api, ChannelState& state, std::string_view own,
                          std::span<const std::uint8_t> plaintext) {
  // Without a key the call ends before a number is drawn, so the numbering is untouched.
  if (!state.key) return false;
  const auto seal = [&](std::uint64_t seq) {
    return seal_envelope(state.key->bytes(), state.session_id, own, seq, plaintext);
  };
  return send_sealed(api, state.session_id, state.relay_ticket, state.send_counter, state.relay,
                     seal, own, plaintext);
}

// Sends in the client's direction whichever end `state` belongs to, so only the client may call
// it.
bool send_permissions(const ApiClient& api, ChannelState& state,
                      const ty::protocol::Permissions& permissions) {
  auto packet =
      ty::protocol::encode_permissions_packet(ty::protocol::normalize_permissions(permissions));
  if (!packet) return false;
  return send_channel_message(api, state, kClientDirection, *packet);
}

// Returns null until the key is derived. The link gets its own copy of the key and a share in the
// counter, so it can outlive `state`.
std::shared_ptr<ChannelLink> open_channel_link(const ChannelState& state, RelayLink relay) {
  if (!state.key) return nullptr;
  return std::make_shared<ChannelLink>(state.session_id, state.send_counter, std::move(relay),
                                       state.key->clone(), state.relay_ticket);
}

// Several threads may send on one link: the counter is atomic, the cipher locks while it seals,
// and the holder writes one message at a time.
bool send_outbound(const ChannelLink& link, const ApiClient& api, std::string_view own,
                   std::span<const std::uint8_t> plaintext) {
  const auto seal = [&](std::uint64_t seq) { return link.cipher().seal(own, seq, plaintext); };
  return send_sealed(api, link.session_id(), link.relay_ticket(), link.send_counter(), link.relay(),
                     seal, own, plaintext);
}

namespace {

// The peer's messages among `frames` that the window admits and that open.
std::vector<InboundMessage> open_relay_frames(const ChannelLink& link, const ApiClient& api,
                                              std::string_view peer, ReplayWindow& window,
                                              std::vector<RelayItem> frames) {
  // Lost sends are posted at the end even when no frame came, so a thread that only receives still
  // gets this end's messages out after the link fails. They go in this end's own direction, the
  // opposite of `peer`.
  std::vector<InboundMessage> messages;
  for (RelayItem& frame : frames) {
    if (!window.admissible(frame.seq)) continue;
    auto plain = open_relay_payload(link.cipher(), peer, frame.seq, frame.payload);
    if (!plain) continue;
    // As with envelopes, a number is accepted only once its frame has opened, so a damaged frame
    // cannot block the real one.
    if (!window.accept(frame.seq)) continue;
    messages.push_back(InboundMessage{frame.seq, std::move(*plain)});
  }
  // The receive may have found the link ended.
  post_lost_sends(api, link.session_id(), own_direction(peer), link.relay(), link.relay_ticket());
  return messages;
}

}  // namespace

// Waits on the link alone and never asks for envelopes. A peer whose link send failed posts
// envelopes instead, so the caller needs drain_inbound as well.
std::vector<InboundMessage> receive_inbound_for(const ChannelLink& link, const ApiClient& api,
                                                std::string_view peer, ReplayWindow& window,
                                                std::chrono::milliseconds wait) {
  return open_relay_frames(link, api, peer, window, relay_receive_for(link.relay(), wait));
}

std::vector<InboundMessage> drain_inbound(const ChannelLink& link, const ApiClient& api,
                                          std::string_view peer, ReplayWindow& window) {
  std::vector<InboundMessage> messages =
      open_relay_frames(link, api, peer, window, relay_receive(link.relay()));
  // Envelopes are fetched only when the link brought nothing that opened, which spares a request
  // while messages flow.
  if (!messages.empty()) return messages;

  // While a link is up, envelopes are only the fallback, so the callers sharing this ChannelLink
  // fetch them at most once a second between them. Without a link every call fetches.
  if (relay_link_up(link.relay())) {
    // A poisoned lock skips the limit: poll without recording.
    if (auto guard = link.last_envelope_poll().lock()) {
      auto& last = guard->value();
      const auto now = std::chrono::steady_clock::now();
      // After a fetch at 10.0 s, a call at 10.4 s returns empty and one at 11.0 s fetches again.
      // The very first call finds no time recorded and fetches at once.
      if (last && now - *last < std::chrono::seconds(1)) return messages;
      // Recorded before the request, so a failed fetch counts too and a second thread does not
      // start another meanwhile. The lock ends with this block and is not held during the request.
      last = now;
    }
  }

  auto envelopes =
      fetch_envelopes(api, link.session_id(), peer, window.poll_after(), link.relay_ticket());
  if (!envelopes) return messages;
  const auto open = [&](const WireEnvelope& envelope) {
    return link.cipher().open_hex(peer, envelope);
  };
  // The same window judged the link's frames, so a message posted again after a link failure is
  // dropped here if its frame did arrive.
  open_fetched(open, *envelopes, window, [&](std::uint64_t seq, Bytes plain) {
    messages.push_back(InboundMessage{seq, std::move(plain)});
  });
  return messages;
}

}  // namespace ty::session
