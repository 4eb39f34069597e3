#pragma once
// The session channel's endpoints: the client's signed handshake, the two
// ends' ephemeral keys, and the sealed envelopes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ty/core/u128.hpp"
#include "ty/protocol/api/body_table.hpp"

namespace ty::protocol::api {

// POST /v1/sessions/{id}/handshake, members in this order. The server keeps
// times of up to 64 bits.
struct HandshakeRequest {
  std::string session_id;
  std::string ephemeral_public_hex;
  core::u128 timestamp_unix_ms = 0;
  std::string nonce_hex;
  std::string signature_hex;

  friend bool operator==(const HandshakeRequest&, const HandshakeRequest&) = default;

  static constexpr auto fields() {
    using R = HandshakeRequest;
    return std::tuple{
        Field{"sessionId", &R::session_id},
        Field{"ephemeralPublicHex", &R::ephemeral_public_hex, Rule::Required, {.hex_digits = 64}},
        Field{"timestampUnixMs", &R::timestamp_unix_ms, Rule::Required, {.max = kMaxUint64}},
        Field{"nonceHex", &R::nonce_hex},
        Field{"signatureHex", &R::signature_hex},
    };
  }
};

// What the server knows of the session's two ephemeral keys (GET .../handshake).
struct HandshakeBody {
  std::optional<std::string> client_public_hex;
  std::optional<std::string> viewer_public_hex;

  friend bool operator==(const HandshakeBody&, const HandshakeBody&) = default;

  static constexpr bool kAcceptsArray = true;
  static constexpr auto fields() {
    using R = HandshakeBody;
    return std::tuple{
        Field{"clientPublicHex", &R::client_public_hex, Rule::Nullable},
        Field{"viewerPublicHex", &R::viewer_public_hex, Rule::Nullable},
    };
  }
};

inline constexpr std::string_view kDirectionWords[] = {"client", "viewer"};

// POST /v1/sessions/{id}/envelopes: one sealed message, members in ascending
// order of their names. The texts are views (of the sender's envelope, or of
// the parsed request on the server): the hex of a message may be 700 KB.
struct EnvelopeRequest {
  std::string_view ciphertext_hex;
  std::string_view direction;
  std::string_view nonce_hex;
  std::uint64_t seq = 0;

  static constexpr auto fields() {
    using R = EnvelopeRequest;
    return std::tuple{
        Field{"ciphertextHex", &R::ciphertext_hex},
        Field{"direction", &R::direction, Rule::Required, {.words = kDirectionWords}},
        Field{"nonceHex", &R::nonce_hex},
        Field{"seq", &R::seq, Rule::Required, {.min = 1, .max = kMaxInt64}},
    };
  }
};

// One sealed message as stored and fetched.
struct WireEnvelope {
  std::uint64_t seq = 0;
  std::string nonce_hex;
  std::string ciphertext_hex;

  friend bool operator==(const WireEnvelope&, const WireEnvelope&) = default;

  static constexpr bool kAcceptsArray = true;
  static constexpr auto fields() {
    using R = WireEnvelope;
    return std::tuple{
        Field{"seq", &R::seq},
        Field{"nonceHex", &R::nonce_hex},
        Field{"ciphertextHex", &R::ciphertext_hex},
    };
  }
};

// GET /v1/sessions/{id}/envelopes: the stored messages after a cursor, oldest
// first.
struct EnvelopeList {
  std::vector<WireEnvelope> envelopes;

  friend bool operator==(const EnvelopeList&, const EnvelopeList&) = default;

  static constexpr bool kAcceptsArray = true;
  static constexpr auto fields() {
    return std::tuple{Field{"envelopes", &EnvelopeList::envelopes}};
  }
};

}  // namespace ty::protocol::api
