// Client-role calls: inbox, signed decisions, session state, permission
// updates and audit events.
#include <array>

#include "signal_common.hpp"
#include "ty/core/logging/log.hpp"
#include "ty/session/signal.hpp"

namespace ty::session {
namespace {

using signal_detail::failure_with_event;
using signal_detail::id_fits_path;
using signal_detail::kSignalTarget;

std::optional<nlohmann::json> permissions_member(const ty::protocol::Permissions& permissions) {
  auto value = ty::protocol::permissions_to_value(ty::protocol::normalize_permissions(permissions));
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

namespace signal_detail {

SignalError failure_with_event(const networking::HttpError& error, std::string_view event) {
  if (error.is_transport()) {
    core::log_info(kSignalTarget, event, {{"error", error.message}});
    return SignalError::Unreachable;
  }
  return signal_error_from_status(error.response.status, error.response.body);
}

bool id_fits_path(std::string_view id, std::string_view call) {
  if (is_valid_request_id(id)) return true;
  core::log_warn(kSignalTarget, "malformed id refused before the request",
                 {{"call", std::string(call)}, {"length", static_cast<std::uint64_t>(id.size())}});
  return false;
}

}  // namespace signal_detail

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

std::expected<SignedDecision, std::string> new_decision_body(
    const ty::identity::DeviceIdentity& identity, std::string_view request_id,
    std::string_view decision) {
  const core::u128 now = core::unix_millis_u128();
  const std::string display_id = identity.display_id;
  const std::string public_key_hex = ty::identity::verifying_key_hex(identity);
  return build_decision_body(display_id, public_key_hex, identity, request_id, decision, now);
}

std::expected<SignedDecision, std::string> build_decision_body(
    std::string_view display_id, std::string_view public_key_hex,
    const ty::identity::DeviceIdentity& identity, std::string_view request_id,
    std::string_view decision, core::u128 time) {
  if (decision != "disconnect" && decision != "accept" && decision != "reject") {
    return std::unexpected(std::string("geçersiz karar"));
  }
  if (!is_valid_request_id(request_id))
    return std::unexpected(std::string("geçersiz istek kimliği"));
  std::array<std::uint8_t, 16> nonce{};
  ty::crypto::fill_random(nonce);
  SignedDecision out{std::string(display_id),
                     std::string(public_key_hex),
                     std::string(request_id),
                     std::string(decision),
                     time,
                     core::encode_hex(nonce),
                     {}};
  const std::string text = ty::protocol::decision_signing_string(
      out.display_id, out.public_key_hex, out.request_id, out.decision, time, out.nonce_hex);
  out.signature_hex = core::encode_hex(ty::identity::sign_message(identity, text));
  return out;
}

std::expected<std::string, SignalError> decision_request_body(
    const SignedDecision& decision, const std::optional<ty::protocol::Permissions>& permissions) {
  if (decision.timestamp_unix_ms > core::u128{UINT64_MAX})
    return std::unexpected(SignalError::Unreachable);
  nlohmann::json body = {
      {"decision", decision.decision},
      {"displayId", decision.display_id},
      {"nonceHex", decision.nonce_hex},
      {"publicKeyHex", decision.public_key_hex},
      {"requestId", decision.request_id},
      {"signatureHex", decision.signature_hex},
      {"timestampUnixMs", static_cast<std::uint64_t>(decision.timestamp_unix_ms)},
  };
  if (permissions) {
    auto value = permissions_member(*permissions);
    if (!value) return std::unexpected(SignalError::Unreachable);
    body["permissions"] = std::move(*value);
  }
  return json_body_text(body);
}

std::expected<std::optional<SessionGrant>, SignalError> respond_decision(
    const ApiClient& api, const SignedDecision& decision,
    const std::optional<ty::protocol::Permissions>& permissions) {
  auto body = decision_request_body(decision, permissions);
  if (!body) return std::unexpected(body.error());
  auto answer = api.http().post_json(api.url("/v1/signaling/respond"), *body);
  if (!answer) return std::unexpected(failure_with_event(answer.error(), "signal decision failed"));
  auto read = read_decision_body(answer->body);
  if (!read) return std::unexpected(SignalError::Unreachable);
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
  return body->found && body->open.value_or(false);
}

std::expected<ty::protocol::Permissions, SignalError> update_session_permissions(
    const ApiClient& api, std::string_view session_id, const ty::identity::PresenceRecord& record,
    const ty::protocol::Permissions& permissions) {
  auto body = ty::identity::presence_record_value(record);
  if (!body) return std::unexpected(SignalError::Unreachable);
  auto value = permissions_member(permissions);
  if (!value) return std::unexpected(SignalError::Unreachable);
  (*body)["permissions"] = std::move(*value);
  if (!id_fits_path(session_id, "update_session_permissions"))
    return std::unexpected(SignalError::Unreachable);
  auto answer = api.http().post_json(
      api.url("/v1/sessions/" + std::string(session_id) + "/permissions"), json_body_text(*body));
  if (!answer)
    return std::unexpected(failure_with_event(answer.error(), "permissions update failed"));
  auto read = read_permissions_update_body(answer->body);
  if (!read) return std::unexpected(SignalError::Unreachable);
  return ty::protocol::normalize_permissions(read->permissions);
}

void post_session_event(const ApiClient& api, std::string_view session_id, std::string_view action,
                        std::string_view detail, std::string_view relay_ticket) {
  if (session_id.empty() || api.base().empty() || action.empty()) return;
  if (!id_fits_path(session_id, "post_session_event")) return;
  // Members in this order: "action", then "detail".
  nlohmann::ordered_json body;
  body["action"] = std::string(action);
  body["detail"] = std::string(detail);
  (void)api.http().post_json(
      api.url("/v1/sessions/" + std::string(session_id) + "/events"), json_body_text(body),
      relay_ticket.empty() ? std::nullopt : std::optional<std::string_view>(relay_ticket));
}

}  // namespace ty::session
