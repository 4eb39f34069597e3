// Sessions: state, redemption by the viewer, permission changes, audit events, end.
#include "api.hpp"
#include "api_channel.hpp"
#include "api_common.hpp"
#include "presence_body.hpp"
#include "ty/protocol/api/session_bodies.hpp"
#include "secrets.hpp"
#include "ty/core/logging/log.hpp"

namespace ty::server {
namespace {

// Serves sessions that already exist: tells whether one is open, trades the session token for a
// viewer ticket, changes permissions, records events and ends the session. The caller's right is
// shown in a different way for each step: a signed body for permissions, the session token for
// redemption, a ticket for events and for the end, and just the id for the status. A handler loads
// the session, checks that right and then lets the storage make the change. The storage has the
// last word, since the loaded record may be out of date by then.
constexpr std::string_view kSessions = "ty_server::sessions";

// The end time itself counts as expired: with expires_ms 5000 the session is open at 4999 and no
// longer at 5000.
bool session_open(const SessionRecord& session, std::int64_t now) {
  return !session.closed && session.expires_ms > now;
}

}  // namespace

HttpResponse Api::get_session(const HttpRequest&, const Params& params) {
  const api_body::NotFoundBody missing;
  // A malformed id gets the same 200 answer as an unknown one, so the status call does not tell
  // them apart.
  if (!is_valid_id(params.at(0))) return body_answer(200, missing);
  auto session = storage_.find_session(params.at(0));
  if (!session) return storage_failure("find session", session.error());
  if (!*session) return body_answer(200, missing);
  // A closed or expired session is still reported as existing, with its flag false.
  return body_answer(200, api_body::SessionStatusBody{
                              true, api_body::SessionFlag{session_open(**session, now_ms())}});
}

HttpResponse Api::post_permissions(const HttpRequest& request, const Params& params) {
  auto body = read_request_body<api_body::PermissionsUpdateRequest>(request.body);
  if (!body) return bad_request();
  const std::string signed_text = presence_signed_text(*body);
  const SignedClaim claim = presence_claim(*body);

  // This claims the nonce, so later answers go through finish, which stores them for a retry of
  // the same body. Such a retry gets the stored answer on the next line and does not run the
  // change again.
  auto proof = verify_proof(claim, signed_text, request, "rejected");
  if (auto* answer = std::get_if<HttpResponse>(&proof)) return std::move(*answer);
  const auto& verified = std::get<VerifiedProof>(proof);
  // The lambda refers to verified, which lives inside proof, so it must not outlive this call.
  auto finish = [&](HttpResponse answer) { return finish_proof(verified, std::move(answer)); };

  const std::string_view session_id = params.at(0);
  // The id is checked after the proof, so even this refusal has to be stored for the claimed
  // nonce.
  if (!is_valid_id(session_id)) return finish(refusal(404, "not_found"));
  auto session = storage_.find_session(session_id);
  // A storage failure skips finish, so it is not kept as the answer to this nonce.
  if (!session) return storage_failure("find session", session.error());
  if (!*session) return finish(refusal(404, "not_found"));
  // Only the device that shares its screen in this session sets what it grants.
  if ((*session)->display_id != claim.display_id) return finish(refusal(403, "forbidden"));
  // Ownership is checked first, so another device gets 403 whether or not the session is still
  // open.
  if (!session_open(**session, now_ms())) return finish(refusal(409, "expired"));

  // The normalized set is what gets stored, logged and returned, so the device sees what really
  // applies and not what it asked for.
  const Permissions granted = ty::protocol::normalize_permissions(body->permissions);
  if (auto set = storage_.set_session_permissions(session_id, granted); !set) {
    return storage_failure("set permissions", set.error());
  }
  core::log_info(kSessions, "session permissions changed",
                 {{"session", session_fingerprint(session_id)},
                  {"permissions", api_body::permission_flags_text(granted)}});
  return finish(body_answer(200, api_body::PermissionsUpdateBody{granted}));
}

HttpResponse Api::post_event(const HttpRequest& request, const Params& params) {
  auto body = read_request_body<api_body::EventRequest>(request.body);
  if (!body) return bad_request();

  const std::string_view session_id = params.at(0);
  if (!is_valid_id(session_id)) return refusal(404, "not_found");
  auto session = storage_.find_session(session_id);
  if (!session) return storage_failure("find session", session.error());
  if (!*session) return refusal(404, "not_found");
  // One reading of the clock serves both the check and the stored event, so an event cannot carry
  // a time at which the session had already expired.
  const std::int64_t now = now_ms();
  if (!session_open(**session, now)) return refusal(409, "expired");
  // Either end records events, each with its own ticket.
  auto end = session_end_of(**session, request);
  if (auto* answer = std::get_if<HttpResponse>(&end)) return std::move(*answer);

  // The cleaned action is kept in a variable because the log gets the same text as the storage,
  // not the raw input.
  const std::string clean_action = clean_free_text(body->action, 64);
  auto added =
      storage_.add_session_event(session_id, clean_action, clean_free_text(body->detail, 1024),
                                 config_.max_events_per_session, now);
  if (!added) return storage_failure("add session event", added.error());
  // The storage is given max_events_per_session and does the counting. Its refusal is answered as
  // a rate limit.
  if (*added == TransitionOutcome::NotAllowed) return refusal(429, "rate_limited");
  core::log_info(kSessions, "session event recorded",
                 {{"session", session_fingerprint(session_id)}, {"action", clean_action}});
  return body_answer(200, api_body::EmptyBody{});
}

HttpResponse Api::post_redeem(const HttpRequest& request, const Params&) {
  // The table checks the viewer's key: 64 lower-case hex digits.
  auto body = read_request_body<api_body::RedeemRequest>(request.body);
  if (!body) return bad_request();
  const std::string& request_id = body->request_id;
  if (!is_valid_id(request_id)) return refusal(404, "not_found");

  const std::int64_t now = now_ms();
  auto found = storage_.find_request(request_id, now);
  if (!found) return storage_failure("find request", found.error());
  if (!*found) return refusal(404, "not_found");
  // The request has no session until the device accepts it. The answer is the same as for a wrong
  // token.
  if ((*found)->session_id.empty()) return refusal(401, "invalid_token");
  auto session = storage_.find_session((*found)->session_id);
  if (!session) return storage_failure("find session", session.error());
  // The missing session is tested first because the comparison dereferences it. The token itself
  // is not compared, only its digest with the stored one.
  if (!*session || !equal_secrets(secret_digest(body->token), (*session)->token_digest)) {
    core::log_info("security", "session token refused", {{"request_id", request_id}});
    return refusal(401, "invalid_token");
  }
  // The states are told apart only after the token has matched, so 409 and 410 reach none but its
  // holder. A token that is both used and expired is answered 409.
  if ((*session)->token_used) return refusal(409, "reused");
  // The session and its token have separate end times, and both must still lie ahead.
  if (!session_open(**session, now) || (*session)->token_expires_ms <= now) {
    return refusal(410, "expired");
  }

  // The storage gets only the digest of this ticket. The ticket itself leaves in the answer below,
  // and post_end later compares digests.
  const std::string viewer_ticket = new_secret_token();
  auto redeemed = storage_.redeem_session((*session)->session_id, secret_digest(viewer_ticket),
                                          body->viewer_public_hex, now);
  if (!redeemed) return storage_failure("redeem session", redeemed.error());
  // Lost a race with another redemption of the same token.
  if (*redeemed == TransitionOutcome::NotAllowed) return refusal(409, "reused");

  core::log_info(kSessions, "session redeemed",
                 {{"session", session_fingerprint((*session)->session_id)}});
  return body_answer(
      200, api_body::RedeemBody{
               api_body::RedeemedBody{(*session)->session_id, core::u128((*session)->expires_ms),
                                      (*session)->permissions},
               viewer_ticket});
}

HttpResponse Api::post_end(const HttpRequest& request, const Params& params) {
  auto body = read_request_body<api_body::EndRequest>(request.body);
  if (!body) return bad_request();

  const std::string_view session_id = params.at(0);
  if (!is_valid_id(session_id)) return refusal(404, "not_found");
  auto session = storage_.find_session(session_id);
  if (!session) return storage_failure("find session", session.error());
  if (!*session) return refusal(404, "not_found");

  // Either end may end the session with its own relay ticket.
  const std::string digest = secret_digest(body->relay_ticket);
  // The digest is empty until a viewer has redeemed the session, and an empty one must not count
  // as a viewer's ticket.
  const bool viewer = !(*session)->viewer_ticket_digest.empty() &&
                      equal_secrets(digest, (*session)->viewer_ticket_digest);
  const bool client = equal_secrets(digest, (*session)->client_ticket_digest);
  if (!viewer && !client) return refusal(403, "forbidden");

  // There is no check that the session is still open, so ending it again or after it expired is
  // also answered 200. Only the call that really closes it writes the log line.
  auto closed = storage_.close_session(session_id);
  if (!closed) return storage_failure("close session", closed.error());
  if (*closed == TransitionOutcome::Done) {
    core::log_info(
        kSessions, "session ended",
        {{"session", session_fingerprint(session_id)}, {"by", viewer ? "viewer" : "client"}});
  }
  return body_answer(200, api_body::EmptyBody{});
}

}  // namespace ty::server
