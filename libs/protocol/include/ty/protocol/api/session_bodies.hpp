#pragma once
// Sessions: their state, redemption by the viewer, permission changes, audit
// events and the end.
#include <optional>
#include <string>
#include <tuple>

#include "ty/core/u128.hpp"
#include "ty/protocol/api/body_table.hpp"
#include "ty/protocol/permissions.hpp"

namespace ty::protocol::api {

struct SessionFlag {
  bool open = false;

  friend bool operator==(const SessionFlag&, const SessionFlag&) = default;

  static constexpr auto fields() { return std::tuple{Field{"open", &SessionFlag::open}}; }
};

// The state of a known session (GET /v1/sessions/{id}); an unknown one is
// answered with NotFoundBody.
struct SessionStatusBody {
  bool found = false;
  std::optional<SessionFlag> session;

  friend bool operator==(const SessionStatusBody&, const SessionStatusBody&) = default;

  static constexpr auto fields() {
    using R = SessionStatusBody;
    return std::tuple{
        Field{"found", &R::found},
        Field{"session", &R::session, Rule::Nullable},
    };
  }
};

// POST /v1/sessions/{id}/permissions: a fresh presence record's members and the
// permissions, in ascending order of their names. The server keeps times of up
// to 64 bits.
struct PermissionsUpdateRequest {
  std::string device_name;
  std::string display_id;
  std::string nonce_hex;
  std::string os_name;
  Permissions permissions;
  std::string public_key_hex;
  std::string signature_hex;
  core::u128 timestamp_unix_ms = 0;

  friend bool operator==(const PermissionsUpdateRequest&,
                         const PermissionsUpdateRequest&) = default;

  static constexpr auto fields() {
    using R = PermissionsUpdateRequest;
    return std::tuple{
        Field{"deviceName", &R::device_name},
        Field{"displayId", &R::display_id},
        Field{"nonceHex", &R::nonce_hex},
        Field{"osName", &R::os_name},
        Field{"permissions", &R::permissions},
        Field{"publicKeyHex", &R::public_key_hex},
        Field{"signatureHex", &R::signature_hex},
        Field{"timestampUnixMs", &R::timestamp_unix_ms, Rule::Required, {.max = kMaxUint64}},
    };
  }
};

// The permissions now in force.
struct PermissionsUpdateBody {
  Permissions permissions;

  friend bool operator==(const PermissionsUpdateBody&, const PermissionsUpdateBody&) = default;

  static constexpr auto fields() {
    return std::tuple{Field{"permissions", &PermissionsUpdateBody::permissions}};
  }
};

// POST /v1/sessions/{id}/events: an audit event, "action" then "detail".
struct EventRequest {
  std::string action;
  std::string detail;

  friend bool operator==(const EventRequest&, const EventRequest&) = default;

  static constexpr auto fields() {
    return std::tuple{
        Field{"action", &EventRequest::action},
        Field{"detail", &EventRequest::detail},
    };
  }
};

// POST /v1/sessions/redeem: the session token and the viewer's ephemeral key
// (64 lower-case hex digits).
struct RedeemRequest {
  std::string request_id;
  std::string token;
  std::string viewer_public_hex;

  friend bool operator==(const RedeemRequest&, const RedeemRequest&) = default;

  static constexpr auto fields() {
    using R = RedeemRequest;
    return std::tuple{
        Field{"requestId", &R::request_id},
        Field{"token", &R::token},
        Field{"viewerPublicHex", &R::viewer_public_hex, Rule::Required, {.hex_digits = 64}},
    };
  }
};

struct RedeemedBody {
  std::string session_id;
  core::u128 expires_unix_ms = 0;
  Permissions permissions;

  friend bool operator==(const RedeemedBody&, const RedeemedBody&) = default;

  static constexpr auto fields() {
    using R = RedeemedBody;
    return std::tuple{
        Field{"expiresUnixMs", &R::expires_unix_ms},
        Field{"permissions", &R::permissions, Rule::Optional},
        Field{"sessionId", &R::session_id},
    };
  }
};

// The answer to a redemption.
struct RedeemBody {
  RedeemedBody session;
  std::optional<std::string> relay_ticket;

  friend bool operator==(const RedeemBody&, const RedeemBody&) = default;

  static constexpr auto fields() {
    return std::tuple{
        Field{"relayTicket", &RedeemBody::relay_ticket, Rule::Nullable},
        Field{"session", &RedeemBody::session},
    };
  }
};

// POST /v1/sessions/{id}/end.
struct EndRequest {
  std::string relay_ticket;

  static constexpr auto fields() {
    return std::tuple{Field{"relayTicket", &EndRequest::relay_ticket}};
  }
};

}  // namespace ty::protocol::api
