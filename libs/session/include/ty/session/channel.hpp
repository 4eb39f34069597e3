#pragma once
// The end-to-end channel of the one open session: the client's signed
// handshake, the step-by-step establishment (fetch the peer's ephemeral key,
// derive the session key, exchange a sealed confirmation), and sending and
// receiving sealed messages as HTTP envelopes on the server or as frames over
// the session's held link. Nothing here runs a thread; callers of the
// functions taking a ChannelState hold the application's channel-state lock
// for the whole call, HTTP requests included.
//
// Receiving: each receiver keeps a ReplayWindow per direction. Senders on
// several threads take their numbers before they reach the wire, so numbers
// arrive out of order; the window delivers each number at most once, in any
// order, while it lies within the window below the highest number seen.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ty/identity/identity.hpp"
#include "ty/protocol/api/channel_bodies.hpp"
#include "ty/core/guarded_mutex.hpp"
#include "ty/core/time.hpp"
#include "ty/session/api_client.hpp"
#include "ty/session/e2e_crypto.hpp"
#include "ty/protocol/permissions_packet.hpp"
#include "ty/session/relay_link.hpp"
#include "ty/session/session_cipher.hpp"

namespace ty::session {

// Sealed by each end with sequence number 1 to show that it holds the session
// key. 13 bytes; its first four bytes are no session message tag.
inline constexpr std::string_view kReadyConfirmation = "channel-ready";
inline constexpr std::uint64_t kReadyConfirmationSeq = 1;
inline constexpr std::uint64_t kFirstMessageSeq = 2;

inline constexpr std::string_view kClientDirection = "client";
inline constexpr std::string_view kViewerDirection = "viewer";

// Which numbers of one sending end have been delivered.
//  - A number is accepted once; a number seen before, or one that lies
//    `size` or more below the highest number seen, is refused.
//  - poll_after() is the `after` of the next HTTP poll: the number up to which
//    every number has arrived, never below highest - size, so an envelope that
//    was overtaken is still fetched. A gap that stays open for `gap_timeout`
//    is given up (a number taken by a failed send never arrives).
//  - The server caps its replies, lowest first. When a reply brought nothing
//    new (a gap below a full reply), the next poll alone asks from the reply's
//    highest number, so that newer messages keep coming while the gap is open.
class ReplayWindow {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint64_t kDefaultSize = 1024;
  static constexpr Clock::duration kDefaultGapTimeout = std::chrono::seconds(3);

  explicit ReplayWindow(std::uint64_t size = kDefaultSize,
                        Clock::duration gap_timeout = kDefaultGapTimeout);

  // Whether `seq` would be accepted now. 0 never is.
  [[nodiscard]] bool admissible(std::uint64_t seq) const;
  // Records `seq` as delivered; false (nothing recorded) when not admissible.
  [[nodiscard]] bool accept(std::uint64_t seq, Clock::time_point now = Clock::now());
  std::uint64_t poll_after(Clock::time_point now = Clock::now());
  // After each poll: whether it delivered anything, and the highest number
  // in its reply (0 for an empty reply).
  void note_reply(bool delivered, std::uint64_t reply_highest);
  std::uint64_t highest() const { return highest_; }

 private:
  [[nodiscard]] bool seen(std::uint64_t seq) const { return seen_[seq % size_]; }
  std::uint64_t floor() const { return highest_ > size_ ? highest_ - size_ : 0; }

  std::uint64_t size_;
  Clock::duration gap_timeout_;
  std::uint64_t highest_ = 0;
  std::uint64_t complete_ = 0;  // every number up to here arrived or was given up
  std::uint64_t skip_to_ = 0;   // one poll's `after` past a stale reply
  std::vector<bool> seen_;      // one bit per number of the window, by seq % size
  // (new highest, when it was reached): numbers below it missing since then.
  std::deque<std::pair<std::uint64_t, Clock::time_point>> raises_;
};

using SendCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// The channel of the one open session.
struct ChannelState {
  ChannelState(std::string session_id, EphemeralKey ephemeral, RelayLink relay,
               bool handshake_posted, std::string relay_ticket);

  std::string session_id;
  // This end's relay ticket: it also vouches for this end at the server's
  // handshake and envelope endpoints (sent as a bearer token). Empty: none.
  std::string relay_ticket;
  EphemeralKey ephemeral;
  // Messages that arrived after the peer's confirmation during establishment.
  std::deque<Bytes> inbound;
  // Next sequence number; shared with every ChannelLink made from this state.
  SendCounter send_counter;
  RelayLink relay;
  // What poll_channel_messages has delivered of the peer's messages.
  ReplayWindow inbound_window;
  bool handshake_posted = false;
  bool ready_sent = false;
  std::optional<SessionKey> key;
  bool encrypted = false;
};

// The client's state: a fresh ephemeral key, not yet posted.
ChannelState new_client_channel(std::string session_id, RelayLink relay,
                                std::string relay_ticket = {});
// The viewer's state: its key travelled in the redeem request already.
ChannelState new_viewer_channel(std::string session_id, EphemeralKey ephemeral, RelayLink relay,
                                std::string relay_ticket = {});

// A stream thread's handle on the channel, made once the key exists.
class ChannelLink {
 public:
  ChannelLink(std::string session_id, SendCounter send_counter, RelayLink relay, SessionKey key,
              std::string relay_ticket = {});

  const std::string& session_id() const { return session_id_; }
  const std::string& relay_ticket() const { return relay_ticket_; }
  const SendCounter& send_counter() const { return send_counter_; }
  const RelayLink& relay() const { return relay_; }
  const SessionKey& key() const { return key_; }
  // The key prepared for this link's messages.
  const SessionCipher& cipher() const { return cipher_; }
  // When drain_inbound last started an HTTP poll while a link was up.
  core::GuardedMutex<std::optional<std::chrono::steady_clock::time_point>>& last_envelope_poll()
      const {
    return last_envelope_poll_;
  }

 private:
  std::string session_id_;
  SendCounter send_counter_;
  RelayLink relay_;
  SessionKey key_;
  SessionCipher cipher_;
  std::string relay_ticket_;
  mutable core::GuardedMutex<std::optional<std::chrono::steady_clock::time_point>>
      last_envelope_poll_;
};

// The client's signed publication of its ephemeral key.
using HandshakeRequest = ty::protocol::api::HandshakeRequest;

// What the server knows of the session's two ephemeral keys.
using HandshakeBody = ty::protocol::api::HandshakeBody;

struct InboundMessage {
  std::uint64_t seq = 0;
  Bytes plaintext;
};

enum class HandshakeBodyError : std::uint8_t {
  InvalidKey,      // the ephemeral public key text does not read (checked first)
  InvalidSession,  // the session ID is not one the server hands out
};

// "geçersiz anahtar", "geçersiz oturum".
std::string_view to_text(HandshakeBodyError error);

[[nodiscard]] std::expected<HandshakeRequest, HandshakeBodyError> build_handshake_body(
    std::string_view session_id, std::string_view ephemeral_public_hex,
    const ty::identity::DeviceIdentity& identity, core::u128 timestamp_unix_ms);
// The POST body: members in the order sessionId, ephemeralPublicHex,
// timestampUnixMs, nonceHex, signatureHex.
std::string handshake_request_json(const HandshakeRequest& request);
// Envelope POST body: ciphertextHex, direction, nonceHex, seq.
std::string envelope_request_json(std::string_view direction, const WireEnvelope& envelope);

// Nothing for an unreadable body (a key twice, a wrong type, not JSON).
[[nodiscard]] std::optional<HandshakeBody> read_handshake_body(std::string_view text);
std::optional<std::vector<WireEnvelope>> read_envelope_list(std::string_view text);

// Requests to the session's endpoints carry `relay_ticket` as a bearer token
// (none when it is empty).
[[nodiscard]] bool send_handshake_json(const ApiClient& api, const HandshakeRequest& request,
                                       std::string_view relay_ticket);

// Posts `request` when given, then runs one establishment step; true only in
// the call in which the channel becomes ready.
[[nodiscard]] bool post_handshake(const ApiClient& api, ChannelState& state,
                                  std::optional<HandshakeRequest> request);
// One step; true only in the call in which the peer's confirmation arrives.
[[nodiscard]] bool establish_channel(const ApiClient& api, ChannelState& state,
                                     std::string_view own, std::string_view peer);
// The queued messages, then those fetched from the server, oldest first.
std::vector<Bytes> poll_channel_messages(const ApiClient& api, ChannelState& state,
                                         std::string_view peer);
[[nodiscard]] bool post_envelope(const ApiClient& api, std::string_view session_id,
                                 std::string_view direction, const WireEnvelope& envelope,
                                 std::string_view relay_ticket);
// Seals with the next number of the send counter and hands the message to the
// held link, or stores it on the server. Needs only the key.
[[nodiscard]] bool send_channel_message(const ApiClient& api, ChannelState& state,
                                        std::string_view own,
                                        std::span<const std::uint8_t> plaintext);
// The client's "TYP1" permissions message (screen granted with any other).
[[nodiscard]] bool send_permissions(const ApiClient& api, ChannelState& state,
                                    const ty::protocol::Permissions& permissions);

// Nothing while the state has no key.
std::shared_ptr<ChannelLink> open_channel_link(const ChannelState& state, RelayLink relay);
[[nodiscard]] bool send_outbound(const ChannelLink& link, const ApiClient& api,
                                 std::string_view own, std::span<const std::uint8_t> plaintext);
// Up to 64 relay frames; when they bring nothing new, one HTTP poll (at most
// once a second while a link is up). `window` is the caller's record of the
// peer's numbers delivered so far.
std::vector<InboundMessage> drain_inbound(const ChannelLink& link, const ApiClient& api,
                                          std::string_view peer, ReplayWindow& window);
// The peer's messages on the held direct or relay link only: waits at most
// `wait` for the first (returns at once, empty, while no link is held) and
// takes up to 64 frames, never polling the server.
std::vector<InboundMessage> receive_inbound_for(const ChannelLink& link, const ApiClient& api,
                                                std::string_view peer, ReplayWindow& window,
                                                std::chrono::milliseconds wait);

}  // namespace ty::session
