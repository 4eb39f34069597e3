// Client-role calls: inbox, signed decisions, session state, permission
// updates and audit events.
#include <array>

#include "signal_common.hpp"
#include "ty/protocol/api/body_writer.hpp"
#include "ty/core/logging/log.hpp"
#include "ty/session/signal.hpp"

namespace ty::session {
namespace {

using signal_detail::failure_with_event;
using signal_detail::id_fits_path;
using signal_detail::kSignalTarget;

namespace api_body = ty::protocol::api;

// The server keeps times of up to 64 bits; a later one is not sent.
bool fits_server_time(core::u128 time) {
  // Times are held in 128 bits here, so the check comes before a body is written.
  return time.fits_u64();
}

}  // namespace

namespace signal_detail {

// Turns a failed call into a SignalError. When there was no HTTP response, the transport message
// is logged under the event name and the result is Unreachable. When the server did answer, its
// status and body decide the error and nothing is logged here.
SignalError failure_with_event(const networking::HttpError& error, std::string_view event) {
  if (error.is_transport()) {
    core::log_info(kSignalTarget, event, {{"error", error.message}});
    return SignalError::Unreachable;
  }
  return signal_error_from_status(error.response.status, error.response.body);
}

// Has to pass before an id is joined into a URL path, as the callers below do. The warning names
// the call and the length of the id, but not the id itself.
bool id_fits_path(std::string_view id, std::string_view call) {
  if (is_valid_request_id(id)) return true;
  core::log_warn(kSignalTarget, "malformed id refused before the request",
                 {{"call", std::string(call)}, {"length", static_cast<std::uint64_t>(id.size())}});
  return false;
}

}  // namespace signal_detail

// Asks the server for a pending request, using the signed presence record as the body. An empty
// optional is a good answer with no request in it; an error means that the call failed or its body
// could not be read.
std::expected<std::optional<InboxItem>, SignalError> poll_inbox(
    const ApiClient& api, const ty::identity::PresenceRecord& record) {
  if (api.base().empty()) return std::unexpected(SignalError::Unreachable);
  auto answer = networking::post_json_with_retry(api.http(), api.url("/v1/signaling/inbox"),
                                                 ty::identity::serialize_presence_record(record));
  if (!answer) return std::unexpected(signal_error_from_transport(answer.error()));
  auto body = read_inbox_body(answer->body);
  if (!body) return std::unexpected(SignalError::Unreachable);
  return std::move(body->request);
}

// The display id and public key come from the same identity that signs, so the key sent along
// matches the signature.
std::expected<SignedDecision, std::string> new_decision_body(
    const ty::identity::DeviceIdentity& identity, std::string_view request_id,
    std::string_view decision) {
  const core::u128 now = core::unix_millis_u128();
  const std::string display_id = identity.display_id;
  const std::string public_key_hex = ty::identity::verifying_key_hex(identity);
  return build_decision_body(display_id, public_key_hex, identity, request_id, decision, now);
}

// Checks the decision and request id, then fills in the fields and signs them. Its errors are
// texts, not SignalError values, since nothing has been sent yet.
std::expected<SignedDecision, std::string> build_decision_body(
    std::string_view display_id, std::string_view public_key_hex,
    const ty::identity::DeviceIdentity& identity, std::string_view request_id,
    std::string_view decision, core::u128 time) {
  if (decision != "disconnect" && decision != "accept" && decision != "reject") {
    return std::unexpected(std::string("geçersiz karar"));
  }
  if (!is_valid_request_id(request_id))
    return std::unexpected(std::string("geçersiz istek kimliği"));
  // Sixteen random bytes, 32 hex digits once encoded, keep two decisions with otherwise equal
  // fields and time from having the same signing string.
  std::array<std::uint8_t, 16> nonce{};
  ty::crypto::fill_random(nonce);
  SignedDecision out{std::string(display_id),
                     std::string(public_key_hex),
                     std::string(request_id),
                     std::string(decision),
                     time,
                     core::encode_hex(nonce),
                     {}};
  // Built from the stored fields of out, so the signed text and the fields sent later agree. A
  // change to one of them after this point would break the signature.
  const std::string text = ty::protocol::decision_signing_string(
      out.display_id, out.public_key_hex, out.request_id, out.decision, time, out.nonce_hex);
  out.signature_hex = core::encode_hex(ty::identity::sign_message(identity, text));
  return out;
}

// Writes the signed fields out unchanged, since the signature depends on them. A time that does
// not fit in 64 bits fails as Unreachable before anything is sent.
std::expected<std::string, SignalError> decision_request_body(
    const SignedDecision& decision, const std::optional<ty::protocol::Permissions>& permissions) {
  if (!fits_server_time(decision.timestamp_unix_ms))
    return std::unexpected(SignalError::Unreachable);
  api_body::DecisionRequest body{decision.decision,       decision.display_id,
                                 decision.nonce_hex,      std::nullopt,
                                 decision.public_key_hex, decision.request_id,
                                 decision.signature_hex,  decision.timestamp_unix_ms};
  // Permissions stay nullopt unless the caller gave some, which keeps "none given" apart from a
  // set with everything off.
  if (permissions) body.permissions = ty::protocol::normalize_permissions(*permissions);
  return api_body::write_body(body);
}

// Sends a decision through plain post_json, not the retrying call that poll_inbox uses. The result
// is an error, an empty optional when the answer names no session, or a grant with the session's
// id, expiry, permissions and possibly a relay ticket.
std::expected<std::optional<SessionGrant>, SignalError> respond_decision(
    const ApiClient& api, const SignedDecision& decision,
    const std::optional<ty::protocol::Permissions>& permissions) {
  auto body = decision_request_body(decision, permissions);
  if (!body) return std::unexpected(body.error());
  auto answer = api.http().post_json(api.url("/v1/signaling/respond"), *body);
  if (!answer) return std::unexpected(failure_with_event(answer.error(), "signal decision failed"));
  auto read = read_decision_body(answer->body);
  if (!read) return std::unexpected(SignalError::Unreachable);
  // A missing session id and an empty one are treated alike: the decision went through, but there
  // is no session to use.
  if (!read->session_id || read->session_id->empty()) return std::optional<SessionGrant>{};
  SessionGrant grant;
  grant.session_id = std::move(*read->session_id);
  grant.expires_unix_ms = read->expires_unix_ms;
  if (read->relay_ticket && !read->relay_ticket->empty())
    grant.relay_ticket = std::move(*read->relay_ticket);
  grant.permissions = ty::protocol::normalize_permissions(read->permissions);
  return std::optional<SessionGrant>(std::move(grant));
}

std::expected<bool, SignalError> fetch_session_open(const ApiClient& api,
                                                    std::string_view session_id) {
  if (!id_fits_path(session_id, "fetch_session_open"))
    return std::unexpected(SignalError::Unreachable);
  auto answer = api.http().get(api.url("/v1/sessions/" + std::string(session_id)));
  if (!answer) return std::unexpected(signal_error_from_transport(answer.error()));
  auto body = read_session_status_body(answer->body);
  if (!body) return std::unexpected(SignalError::Unreachable);
  // A readable answer without a session gives false, not an error, so callers can tell a closed
  // session from a failed call.
  return body->found && body->session && body->session->open;
}

// Sends the wanted permissions with the fields of a signed presence record. It returns the set
// read from the server's answer, normalized, and not the one passed in, so callers should go on
// with the returned value.
std::expected<ty::protocol::Permissions, SignalError> update_session_permissions(
    const ApiClient& api, std::string_view session_id, const ty::identity::PresenceRecord& record,
    const ty::protocol::Permissions& permissions) {
  if (!fits_server_time(record.timestamp_unix_ms)) return std::unexpected(SignalError::Unreachable);
  const api_body::PermissionsUpdateRequest body{record.device_name,
                                                record.display_id,
                                                record.nonce_hex,
                                                record.os_name,
                                                ty::protocol::normalize_permissions(permissions),
                                                record.public_key_hex,
                                                record.signature_hex,
                                                record.timestamp_unix_ms};
  if (!id_fits_path(session_id, "update_session_permissions"))
    return std::unexpected(SignalError::Unreachable);
  auto answer =
      api.http().post_json(api.url("/v1/sessions/" + std::string(session_id) + "/permissions"),
                           api_body::write_body(body));
  if (!answer)
    return std::unexpected(failure_with_event(answer.error(), "permissions update failed"));
  auto read = read_permissions_update_body(answer->body);
  if (!read) return std::unexpected(SignalError::Unreachable);
  return ty::protocol::normalize_permissions(read->permissions);
}

// Reports an audit event on a best-effort basis. Empty or malformed input is dropped without a
// request, and the outcome of the post is discarded, so a failure here does not reach the caller.
void post_session_event(const ApiClient& api, std::string_view session_id, std::string_view action,
                        std::string_view detail, std::string_view relay_ticket) {
  if (session_id.empty() || api.base().empty() || action.empty()) return;
  if (!id_fits_path(session_id, "post_session_event")) return;
  const api_body::EventRequest body{std::string(action), std::string(detail)};
  (void)api.http().post_json(
      api.url("/v1/sessions/" + std::string(session_id) + "/events"), api_body::write_body(body),
      relay_ticket.empty() ? std::nullopt : std::optional<std::string_view>(relay_ticket));
}

}  // namespace ty::session
