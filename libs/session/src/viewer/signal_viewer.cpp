// Viewer-role calls: operator login, connection requests, request polling,
// redemption and the end of a session.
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

// Both lengths are compared exactly, and only the length is checked, not the characters.
constexpr std::size_t kOperatorTokenLength = 64;
constexpr std::size_t kClaimSecretLength = 64;

}  // namespace

// Returns the operator's token. Missing input or an empty base address gives AuthRequired without
// a request, and so does a token of the wrong length; a reply that cannot be read counts as
// Unreachable, like a lost connection.
std::expected<std::string, SignalError> operator_login(const ApiClient& api,
                                                       std::string_view user_name,
                                                       std::string_view password) {
  if (api.base().empty() || user_name.empty() || password.empty())
    return std::unexpected(SignalError::AuthRequired);
  // Filled by position with the password first; swapping the two strings would still compile.
  const api_body::LoginRequest body{std::string(password), std::string(user_name)};
  auto answer = api.http().post_json(api.url("/v1/auth/login"), api_body::write_body(body));
  if (!answer) {
    const networking::HttpError& error = answer.error();
    // Handled before the status is read, because a transport failure has no server answer to take
    // a status from.
    if (error.is_transport()) {
      core::log_info("security", "operator login failed", {{"error", error.message}});
      return std::unexpected(SignalError::Unreachable);
    }
    // Singled out before the general mapping, which sees only the status and body and not that the
    // call was a login. Here a 401 means that the name or password was wrong.
    if (error.response.status == 401) {
      core::log_info("security", "operator login rejected: bad credentials");
      return std::unexpected(SignalError::BadCredentials);
    }
    const SignalError kind = signal_error_from_status(error.response.status, error.response.body);
    core::log_info("security", "operator login rejected",
                   {{"code", static_cast<std::int64_t>(error.response.status)},
                    {"failure", std::string(signal_error_name(kind))}});
    return std::unexpected(kind);
  }
  auto read = read_login_body(answer->body);
  if (!read) return std::unexpected(SignalError::Unreachable);
  if (read->token.size() != kOperatorTokenLength) return std::unexpected(SignalError::AuthRequired);
  return std::move(read->token);
}

std::expected<CreatedRequest, SignalError> create_request(const ApiClient& api,
                                                          std::string_view display_id,
                                                          std::string_view viewer_label,
                                                          std::optional<std::string_view> token) {
  if (api.base().empty()) return std::unexpected(SignalError::Unreachable);
  // An empty token counts as none, so that a caller without a login can pass either. A real one
  // travels twice: in the body and as the request's own token argument.
  const bool with_token = token && !token->empty();
  api_body::ConnectionRequest body{std::string(display_id), std::nullopt,
                                   std::string(viewer_label)};
  if (with_token) body.operator_token = std::string(*token);
  auto answer = api.http().post_json(api.url("/v1/signaling/requests"), api_body::write_body(body),
                                     with_token ? token : std::nullopt);
  if (!answer) return std::unexpected(failure_with_event(answer.error(), "signal request failed"));
  auto read = read_create_body(answer->body);
  if (!read) return std::unexpected(SignalError::Unreachable);
  // The claim is only logged: the flag is not copied into the result, and the request goes on as
  // usual.
  if (read->remote_desktop_ready)
    core::log_warn(kSignalTarget, "signaling server claimed remote desktop; ignored");
  // The whole result is refused, request id included, because the caller would otherwise go on to
  // poll with a claim secret of the wrong form.
  if (read->claim_secret.size() != kClaimSecretLength)
    return std::unexpected(SignalError::Unreachable);
  return CreatedRequest{std::move(read->request_id), std::move(read->claim_secret)};
}

std::expected<RequestPoll, SignalError> poll_request(const ApiClient& api,
                                                     std::string_view request_id,
                                                     std::string_view claim_secret) {
  // The id is put into the path without encoding, so this check has to come before the path is
  // built. The claim secret is not checked and is percent-encoded instead, as a character such as
  // '&' would end the query value early.
  if (!id_fits_path(request_id, "poll_request")) return std::unexpected(SignalError::Unreachable);
  std::string path = "/v1/signaling/requests/" + std::string(request_id);
  if (!claim_secret.empty()) path += "?claim=" + percent_encode_query_value(claim_secret);
  auto answer = api.http().get(api.url(path));
  if (!answer) return std::unexpected(signal_error_from_transport(answer.error()));
  auto read = read_status_body(answer->body);
  if (!read) return std::unexpected(SignalError::Unreachable);
  // An unknown request is a successful poll with the status "missing", not an error, so callers
  // must look at the status as well as at the expected value.
  if (!read->found) return RequestPoll{"missing", std::nullopt};
  RequestPoll poll{std::move(read->status), std::nullopt};
  // An empty token is left out, so a session_token that is present in the result has text in it.
  if (read->session_token && !read->session_token->empty())
    poll.session_token = std::move(read->session_token);
  return poll;
}

// Exchanges the session token of an approved request, together with the viewer's public key, for
// the session's grant. The request id travels in the body, so it needs no path check here, unlike
// in poll_request().
std::expected<SessionGrant, SignalError> redeem_session(const ApiClient& api,
                                                        std::string_view request_id,
                                                        std::string_view session_token,
                                                        std::string_view viewer_public_hex) {
  const api_body::RedeemRequest body{std::string(request_id), std::string(session_token),
                                     std::string(viewer_public_hex)};
  auto answer = api.http().post_json(api.url("/v1/sessions/redeem"), api_body::write_body(body));
  if (!answer) return std::unexpected(failure_with_event(answer.error(), "session redeem failed"));
  auto read = read_redeem_body(answer->body);
  if (!read) return std::unexpected(SignalError::Unreachable);
  SessionGrant grant;
  grant.session_id = std::move(read->session.session_id);
  grant.expires_unix_ms = read->session.expires_unix_ms;
  // An empty ticket is treated as no ticket, so callers need only test whether the field is set.
  if (read->relay_ticket && !read->relay_ticket->empty())
    grant.relay_ticket = std::move(read->relay_ticket);
  // The permissions pass through normalize_permissions() before the caller sees them, so the grant
  // does not carry the server's raw value.
  grant.permissions = ty::protocol::normalize_permissions(read->session.permissions);
  return grant;
}

// Ends the session on the server only; a local link has to be closed separately with
// close_relay_link(). The ticket is sent even when it is empty, and the body of a successful
// answer is not read, so success means just that the request was accepted.
std::expected<void, SignalError> end_session(const ApiClient& api, std::string_view session_id,
                                             std::string_view relay_ticket) {
  if (!id_fits_path(session_id, "end_session")) return std::unexpected(SignalError::Unreachable);
  const api_body::EndRequest body{std::string(relay_ticket)};
  auto answer = api.http().post_json(api.url("/v1/sessions/" + std::string(session_id) + "/end"),
                                     api_body::write_body(body));
  if (!answer) return std::unexpected(signal_error_from_transport(answer.error()));
  return {};
}

}  // namespace ty::session
