#pragma once
// The blocking calls with which both roles speak to the signaling and session
// API. Each takes the API client first and makes its request on the caller's
// thread; none takes a lock. Nothing logged here carries a
// password, token, claim secret, ticket, nonce or signature.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ty/identity/identity.hpp"
#include "ty/identity/presence.hpp"
#include "ty/protocol/signed_text.hpp"
#include "ty/session/api.hpp"
#include "ty/session/api_client.hpp"
#include "ty/protocol/permissions_packet.hpp"

namespace ty::session {

using ty::protocol::decision_signing_string;

// ----- client role -----

// A signed accept, reject or disconnect, built fresh for one request.
struct SignedDecision {
  std::string display_id;
  std::string public_key_hex;
  std::string request_id;
  std::string decision;
  core::u128 timestamp_unix_ms = 0;
  std::string nonce_hex;
  std::string signature_hex;
};

// Asks, with a fresh presence record, for the request waiting for this device.
// Sent a second time only when the first try got no answer.
std::expected<std::optional<InboxItem>, SignalError> poll_inbox(
    const ApiClient& api, const ty::identity::PresenceRecord& record);

// Signs a decision now. Errors are user texts: "geçersiz karar" for a verb other
// than "accept", "reject", "disconnect" (checked first), "geçersiz istek
// kimliği" for a malformed request id.
std::expected<SignedDecision, std::string> new_decision_body(
    const ty::identity::DeviceIdentity& identity, std::string_view request_id,
    std::string_view decision);
std::expected<SignedDecision, std::string> build_decision_body(
    std::string_view display_id, std::string_view public_key_hex,
    const ty::identity::DeviceIdentity& identity, std::string_view request_id,
    std::string_view decision, core::u128 time);

// The decision's JSON body, members in ascending name order; "permissions"
// (after the screen rule) only when given. Fails only for a time past 64 bits.
std::expected<std::string, SignalError> decision_request_body(
    const SignedDecision& decision, const std::optional<ty::protocol::Permissions>& permissions);

// Posts the decision once. A grant only when the answer names a session.
std::expected<std::optional<SessionGrant>, SignalError> respond_decision(
    const ApiClient& api, const SignedDecision& decision,
    const std::optional<ty::protocol::Permissions>& permissions);

// True only when the server reports the session found and open.
std::expected<bool, SignalError> fetch_session_open(const ApiClient& api,
                                                    std::string_view session_id);

// Changes the permissions of the running session; returns those now in force.
std::expected<ty::protocol::Permissions, SignalError> update_session_permissions(
    const ApiClient& api, std::string_view session_id, const ty::identity::PresenceRecord& record,
    const ty::protocol::Permissions& permissions);

// An audit event of the session, vouched for by this end's relay ticket (a
// bearer token; none when empty); the outcome is disregarded.
void post_session_event(const ApiClient& api, std::string_view session_id, std::string_view action,
                        std::string_view detail, std::string_view relay_ticket);

// ----- viewer role -----

struct CreatedRequest {
  std::string request_id;
  std::string claim_secret;  // 64 bytes; whoever holds it may poll the request
};

struct RequestPoll {
  std::string status;  // the server's text, or "missing" for an unknown request
  std::optional<std::string> session_token;

  friend bool operator==(const RequestPoll&, const RequestPoll&) = default;
};

// Exchanges the operator's name and password for a 64-byte operator token.
std::expected<std::string, SignalError> operator_login(const ApiClient& api,
                                                       std::string_view user_name,
                                                       std::string_view password);

// Addresses a connection request to a device; the token, when not empty, goes
// into the body and the Authorization header.
std::expected<CreatedRequest, SignalError> create_request(const ApiClient& api,
                                                          std::string_view display_id,
                                                          std::string_view viewer_label,
                                                          std::optional<std::string_view> token);

// The request's state, asked with its claim secret.
std::expected<RequestPoll, SignalError> poll_request(const ApiClient& api,
                                                     std::string_view request_id,
                                                     std::string_view claim_secret);

// Exchanges the single-use session token and the viewer's ephemeral key for the session.
std::expected<SessionGrant, SignalError> redeem_session(const ApiClient& api,
                                                        std::string_view request_id,
                                                        std::string_view session_token,
                                                        std::string_view viewer_public_hex);

// Tells the server that the viewer left the session.
std::expected<void, SignalError> end_session(const ApiClient& api, std::string_view session_id,
                                             std::string_view relay_ticket);

}  // namespace ty::session
