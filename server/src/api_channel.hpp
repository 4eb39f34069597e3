#pragma once
// The session channel endpoints: the client's signed handshake, the two ends'
// ephemeral keys, and the sealed envelopes that the ends exchange through the
// server. The server never sees a session key; it checks the handshake's
// signature with the client device's bound key and keeps envelopes as given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "http_types.hpp"
#include "storage.hpp"

namespace ty::server {

// A sealed message is at most 350000 bytes of plaintext plus a 12-byte nonce and a
// 16-byte tag; its ciphertext (with the tag) travels as hex.
inline constexpr std::size_t kMaxSealedPlaintext = 350000;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kNonceHexDigits = 24;
inline constexpr std::size_t kMinCiphertextHexDigits = 2 * kTagBytes;
inline constexpr std::size_t kMaxCiphertextHexDigits = 2 * (kMaxSealedPlaintext + kTagBytes);
// The largest envelope body with room for the JSON around the hex and some white space.
inline constexpr std::size_t kEnvelopeBodyLimit = 720 * 1024;

// One reply carries at most this many envelopes, and stops adding envelopes once
// their hex reaches kEnvelopeReplyBytes (the first always goes in).
inline constexpr std::size_t kEnvelopesPerReply = 256;
inline constexpr std::size_t kEnvelopeReplyBytes = 4 * 1024 * 1024;

// Envelopes of sessions that are over are swept every this many envelope posts.
inline constexpr std::uint64_t kEnvelopeSweepEvery = 256;

// The two ends of a session. Each holds a relay ticket of its own (the client's from
// its acceptance, the viewer's from its redemption), and the session's endpoints take
// it as "Authorization: Bearer <ticket>" to tell which end is speaking.
enum class SessionEnd : std::uint8_t { Client, Viewer };

std::string_view direction_of(SessionEnd end);

// The end whose ticket the request carries, or the refusal: 401 "unauthorized" when
// it carries no ticket of this session.
std::variant<SessionEnd, HttpResponse> session_end_of(const SessionRecord& session,
                                                      const HttpRequest& request);

// The session named by a channel path while it is open. Otherwise the refusal to
// answer with: 404 "not_found" for an unknown session, 409 "expired" for one that is
// over (whose envelopes are dropped on the way).
std::variant<SessionRecord, HttpResponse> find_open_session(Storage& storage,
                                                            std::string_view session_id,
                                                            std::int64_t now_ms);

}  // namespace ty::server
