#pragma once
// Connection requests: the viewer's request and its state, the device's signed
// decision and its answer.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "ty/core/u128.hpp"
#include "ty/protocol/api/body_table.hpp"
#include "ty/protocol/permissions.hpp"

namespace ty::protocol::api {

// POST /v1/signaling/requests. "operatorToken" is left out when there is none.
struct ConnectionRequest {
  std::string display_id;
  std::optional<std::string> operator_token;
  std::string viewer_label;

  friend bool operator==(const ConnectionRequest&, const ConnectionRequest&) = default;

  static constexpr auto fields() {
    using R = ConnectionRequest;
    return std::tuple{
        Field{"displayId", &R::display_id},
        Field{"operatorToken", &R::operator_token, Rule::Optional},
        Field{"viewerLabel", &R::viewer_label},
    };
  }
};

// The answer to a connection request.
struct CreateBody {
  std::string request_id;
  std::string claim_secret;  // absent reads as empty
  bool remote_desktop_ready = false;

  friend bool operator==(const CreateBody&, const CreateBody&) = default;

  static constexpr auto fields() {
    using R = CreateBody;
    return std::tuple{
        Field{"claimSecret", &R::claim_secret, Rule::Optional},
        Field{"remoteDesktopReady", &R::remote_desktop_ready},
        Field{"requestId", &R::request_id},
    };
  }
};

// The state of a known request (GET /v1/signaling/requests/{id}); an unknown
// one is answered with NotFoundBody.
struct StatusBody {
  bool found = false;
  std::string status;  // absent reads as empty
  std::optional<std::string> session_token;

  friend bool operator==(const StatusBody&, const StatusBody&) = default;

  static constexpr auto fields() {
    using R = StatusBody;
    return std::tuple{
        Field{"found", &R::found},
        Field{"sessionToken", &R::session_token, Rule::Nullable},
        Field{"status", &R::status, Rule::Optional},
    };
  }
};

inline constexpr std::string_view kDecisionWords[] = {"accept", "reject", "disconnect"};

// POST /v1/signaling/respond: the signed decision, and for an acceptance the
// permissions it grants. The server keeps times of up to 64 bits.
struct DecisionRequest {
  std::string decision;
  std::string display_id;
  std::string nonce_hex;
  std::optional<Permissions> permissions;
  std::string public_key_hex;
  std::string request_id;
  std::string signature_hex;
  core::u128 timestamp_unix_ms = 0;

  friend bool operator==(const DecisionRequest&, const DecisionRequest&) = default;

  static constexpr auto fields() {
    using R = DecisionRequest;
    return std::tuple{
        Field{"decision", &R::decision, Rule::Required, {.words = kDecisionWords}},
        Field{"displayId", &R::display_id},
        Field{"nonceHex", &R::nonce_hex},
        Field{"permissions", &R::permissions, Rule::Optional},
        Field{"publicKeyHex", &R::public_key_hex},
        Field{"requestId", &R::request_id},
        Field{"signatureHex", &R::signature_hex},
        Field{"timestampUnixMs", &R::timestamp_unix_ms, Rule::Required, {.max = kMaxUint64}},
    };
  }
};

// The answer to an accepted decision (a rejection or disconnection is answered
// with EmptyBody, which reads as a DecisionBody without a session).
struct DecisionBody {
  std::optional<std::string> session_id;
  std::optional<std::string> relay_ticket;
  core::u128 expires_unix_ms = 0;
  Permissions permissions;

  friend bool operator==(const DecisionBody&, const DecisionBody&) = default;

  static constexpr auto fields() {
    using R = DecisionBody;
    return std::tuple{
        Field{"expiresUnixMs", &R::expires_unix_ms, Rule::Optional},
        Field{"permissions", &R::permissions, Rule::Optional},
        Field{"relayTicket", &R::relay_ticket, Rule::Nullable},
        Field{"sessionId", &R::session_id, Rule::Nullable},
    };
  }
};

}  // namespace ty::protocol::api
