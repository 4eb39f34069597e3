// Sessions: state, redemption by the viewer, permission changes, audit events, end.
#include "api.hpp"
#include "api_channel.hpp"
#include "api_common.hpp"
#include "presence_body.hpp"
#include "secrets.hpp"
#include "ty/core/logging/log.hpp"

namespace ty::server {
namespace {

constexpr std::string_view kSessions = "ty_server::sessions";

bool session_open(const SessionRecord& session, std::int64_t now) {
  return !session.closed && session.expires_ms > now;
}

}  // namespace

HttpResponse Api::get_session(const HttpRequest&, const Params& params) {
  const nlohmann::json missing = {{"found", false}};
  if (!is_valid_id(params.at(0))) return json_answer(200, missing);
  auto session = storage_.find_session(params.at(0));
  if (!session) return storage_failure("find session", session.error());
  if (!*session) return json_answer(200, missing);
  return json_answer(200,
                     {{"found", true}, {"session", {{"open", session_open(**session, now_ms())}}}});
}

HttpResponse Api::post_permissions(const HttpRequest& request, const Params& params) {
  auto parsed = parse_object_body(request.body);
  if (!parsed) return bad_request();
  const json::ObjectReader object(*parsed);
  auto body = read_presence_body(object);
  auto permissions_object = object.required_object("permissions");
  if (!body || !permissions_object) return bad_request();
  auto permissions = read_permissions(*permissions_object);
  if (!permissions) return bad_request();

  auto proof = verify_proof(body->claim, presence_signed_text(*body), request, "rejected");
  if (auto* answer = std::get_if<HttpResponse>(&proof)) return std::move(*answer);
  const auto& verified = std::get<VerifiedProof>(proof);
  auto finish = [&](HttpResponse answer) { return finish_proof(verified, std::move(answer)); };

  const std::string_view session_id = params.at(0);
  if (!is_valid_id(session_id)) return finish(refusal(404, "not_found"));
  auto session = storage_.find_session(session_id);
  if (!session) return storage_failure("find session", session.error());
  if (!*session) return finish(refusal(404, "not_found"));
  // Only the device that shares its screen in this session sets what it grants.
  if ((*session)->display_id != body->claim.display_id) return finish(refusal(403, "forbidden"));
  if (!session_open(**session, now_ms())) return finish(refusal(409, "expired"));

  const Permissions granted = ty::protocol::normalize_permissions(*permissions);
  if (auto set = storage_.set_session_permissions(session_id, granted); !set) {
    return storage_failure("set permissions", set.error());
  }
  core::log_info(kSessions, "session permissions changed",
                 {{"session", session_fingerprint(session_id)},
                  {"permissions", permissions_json(granted).dump()}});
  return finish(json_answer(200, {{"permissions", permissions_json(granted)}}));
}

HttpResponse Api::post_event(const HttpRequest& request, const Params& params) {
  auto parsed = parse_object_body(request.body);
  if (!parsed) return bad_request();
  const json::ObjectReader object(*parsed);
  auto action = object.required<std::string>("action");
  auto detail = object.required<std::string>("detail");
  if (!action || !detail) return bad_request();

  const std::string_view session_id = params.at(0);
  if (!is_valid_id(session_id)) return refusal(404, "not_found");
  auto session = storage_.find_session(session_id);
  if (!session) return storage_failure("find session", session.error());
  if (!*session) return refusal(404, "not_found");
  const std::int64_t now = now_ms();
  if (!session_open(**session, now)) return refusal(409, "expired");
  // Either end records events, each with its own ticket.
  auto end = session_end_of(**session, request);
  if (auto* answer = std::get_if<HttpResponse>(&end)) return std::move(*answer);

  const std::string clean_action = clean_free_text(*action, 64);
  auto added = storage_.add_session_event(session_id, clean_action, clean_free_text(*detail, 1024),
                                          config_.max_events_per_session, now);
  if (!added) return storage_failure("add session event", added.error());
  if (*added == TransitionOutcome::NotAllowed) return refusal(429, "rate_limited");
  core::log_info(kSessions, "session event recorded",
                 {{"session", session_fingerprint(session_id)}, {"action", clean_action}});
  return json_answer(200, nlohmann::json::object());
}

HttpResponse Api::post_redeem(const HttpRequest& request, const Params&) {
  auto parsed = parse_object_body(request.body);
  if (!parsed) return bad_request();
  const json::ObjectReader object(*parsed);
  auto request_id = object.required<std::string>("requestId");
  auto token = object.required<std::string>("token");
  auto viewer_key = object.required<std::string>("viewerPublicHex");
  if (!request_id || !token || !viewer_key || !is_lower_hex(*viewer_key, 64)) {
    return bad_request();
  }
  if (!is_valid_id(*request_id)) return refusal(404, "not_found");

  const std::int64_t now = now_ms();
  auto found = storage_.find_request(*request_id, now);
  if (!found) return storage_failure("find request", found.error());
  if (!*found) return refusal(404, "not_found");
  if ((*found)->session_id.empty()) return refusal(401, "invalid_token");
  auto session = storage_.find_session((*found)->session_id);
  if (!session) return storage_failure("find session", session.error());
  if (!*session || !equal_secrets(secret_digest(*token), (*session)->token_digest)) {
    core::log_info("security", "session token refused", {{"request_id", *request_id}});
    return refusal(401, "invalid_token");
  }
  if ((*session)->token_used) return refusal(409, "reused");
  if (!session_open(**session, now) || (*session)->token_expires_ms <= now) {
    return refusal(410, "expired");
  }

  const std::string viewer_ticket = new_secret_token();
  auto redeemed = storage_.redeem_session((*session)->session_id, secret_digest(viewer_ticket),
                                          *viewer_key, now);
  if (!redeemed) return storage_failure("redeem session", redeemed.error());
  // Lost a race with another redemption of the same token.
  if (*redeemed == TransitionOutcome::NotAllowed) return refusal(409, "reused");

  core::log_info(kSessions, "session redeemed",
                 {{"session", session_fingerprint((*session)->session_id)}});
  return json_answer(200, {{"session",
                            {{"sessionId", (*session)->session_id},
                             {"expiresUnixMs", (*session)->expires_ms},
                             {"permissions", permissions_json((*session)->permissions)}}},
                           {"relayTicket", viewer_ticket}});
}

HttpResponse Api::post_end(const HttpRequest& request, const Params& params) {
  auto parsed = parse_object_body(request.body);
  if (!parsed) return bad_request();
  auto ticket = json::ObjectReader(*parsed).required<std::string>("relayTicket");
  if (!ticket) return bad_request();

  const std::string_view session_id = params.at(0);
  if (!is_valid_id(session_id)) return refusal(404, "not_found");
  auto session = storage_.find_session(session_id);
  if (!session) return storage_failure("find session", session.error());
  if (!*session) return refusal(404, "not_found");

  // Either end may end the session with its own relay ticket.
  const std::string digest = secret_digest(*ticket);
  const bool viewer = !(*session)->viewer_ticket_digest.empty() &&
                      equal_secrets(digest, (*session)->viewer_ticket_digest);
  const bool client = equal_secrets(digest, (*session)->client_ticket_digest);
  if (!viewer && !client) return refusal(403, "forbidden");

  auto closed = storage_.close_session(session_id);
  if (!closed) return storage_failure("close session", closed.error());
  if (*closed == TransitionOutcome::Done) {
    core::log_info(
        kSessions, "session ended",
        {{"session", session_fingerprint(session_id)}, {"by", viewer ? "viewer" : "client"}});
  }
  return json_answer(200, nlohmann::json::object());
}

}  // namespace ty::server
