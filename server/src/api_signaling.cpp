// Signaling: the device's inbox, connection requests and the device's signed decisions.
#include "api.hpp"
#include "api_common.hpp"
#include "presence_body.hpp"
#include "secrets.hpp"
#include "ty/protocol/api/presence_bodies.hpp"
#include "ty/protocol/api/request_bodies.hpp"
#include "ty/protocol/display_id.hpp"
#include "ty/protocol/signed_text.hpp"
#include "ty/core/logging/log.hpp"

namespace ty::server {
namespace {

// Carries a connection request from a viewer to a device and the decision back. post_request
// stores the request and gives the viewer a claim secret; the device finds the request by polling
// post_inbox and decides it through post_respond. Accepting creates the session and its token,
// which the viewer collects by polling get_request with the claim secret. The device's calls are
// signed and use up a nonce, so their settled answers are stored for a retry with the same body.
// The viewer's calls rest on secrets, of which the request record holds only a digest.
constexpr std::string_view kSignal = "ty_server::signaling";

// The operator token from "Authorization: Bearer <token>" and/or the body; both must
// agree when both are given. Empty when neither carries one.
std::optional<std::string> operator_token_of(const HttpRequest& request,
                                             const std::optional<std::string>& in_body) {
  // The two kinds of "no token" differ: nullopt means a wrong scheme or two tokens that disagree,
  // and is refused by the caller, while an empty string means that none was given.
  std::string from_header;
  constexpr std::string_view kBearer = "Bearer ";
  if (!request.authorization.empty()) {
    // Another scheme is refused even when the body carries a token. The prefix is matched exactly,
    // and its 7 characters are cut off, so "Bearer abc" gives "abc".
    if (!request.authorization.starts_with(kBearer)) return std::nullopt;
    from_header = request.authorization.substr(kBearer.size());
  }
  const std::string from_body = in_body.value_or("");
  if (!from_header.empty() && !from_body.empty() && !equal_secrets(from_header, from_body)) {
    return std::nullopt;
  }
  // A header with nothing after the prefix counts as no token, so the body's token is used.
  return from_header.empty() ? from_body : from_header;
}

}  // namespace

void Api::post_inbox(const HttpRequest& request, Respond respond) {
  auto body = read_request_body<api_body::PresenceRecord>(request.body);
  if (!body) return respond(bad_request());
  const std::string signed_text = presence_signed_text(*body);

  // This half of the proof needs no storage, so a body with a bad signature or an old timestamp is
  // refused before it takes a place in a write batch.
  auto proof = check_proof(presence_claim(*body), signed_text, request, "rejected");
  if (auto* answer = std::get_if<HttpResponse>(&proof)) return respond(std::move(*answer));

  // The work may run after this function has returned, so the checked proof and the body are moved
  // into the lambda and the request is not touched in it.
  answer_after_changes(
      [this, checked = std::get<CheckedProof>(std::move(proof)), body = std::move(*body)] {
        // The nonce, the presence and the stored answer belong to one set of changes, so they are
        // committed together or not at all.
        auto claimed = claim_proof(checked, "rejected");
        // For a repeated body this is the stored answer, so the retry sees the same inbox as the
        // first try.
        if (auto* answer = std::get_if<HttpResponse>(&claimed)) return std::move(*answer);
        // The clock is read here and not before the submit, because a batch may start later.
        const std::int64_t now = now_ms();
        // Polling the inbox proves presence as well.
        if (auto recorded =
                storage_.record_presence(checked.display_id, clean_free_text(body.device_name, 64),
                                         clean_free_text(body.os_name, 64), std::nullopt, now);
            !recorded) {
          return storage_failure("record presence", recorded.error());
        }
        auto pending = storage_.pending_request_for(checked.display_id, now);
        if (!pending) return storage_failure("pending request", pending.error());
        // Without a pending request the body goes out with its request unset, which is an ordinary
        // 200 and not an error.
        api_body::InboxBody inbox;
        if (*pending) {
          inbox.request = api_body::InboxItem{std::move((*pending)->request_id),
                                              std::move((*pending)->viewer_label),
                                              core::u128((*pending)->created_ms)};
        }
        return finish_proof(std::get<VerifiedProof>(claimed), body_answer(200, inbox));
      },
      std::move(respond));
}

HttpResponse Api::post_request(const HttpRequest& request, const Params&) {
  auto body = read_request_body<api_body::ConnectionRequest>(request.body);
  if (!body) return bad_request();

  // One time serves the operator token, the online check and the new record, so they cannot
  // disagree about what has expired.
  const std::int64_t now = now_ms();
  auto token = operator_token_of(request, body->operator_token);
  if (!token) return refusal(401, "unauthorized");
  std::string operator_name;
  if (token->empty()) {
    // An empty token passes only if the configuration allows it, and the record then has an empty
    // operator_name.
    if (!config_.allow_requests_without_operator) return refusal(401, "auth_required");
  } else {
    // The form is checked before the lookup, so a malformed token costs no storage query. The
    // lookup itself goes by digest.
    if (!is_lower_hex(*token, 64)) return refusal(401, "unauthorized");
    auto name = storage_.find_operator_token(secret_digest(*token), now);
    if (!name) return storage_failure("find operator token", name.error());
    if (!*name) return refusal(401, "unauthorized");
    operator_name = std::move(**name);
  }

  const auto normalized = ty::protocol::normalize_display_id(body->display_id);
  // An ID that cannot be normalized is answered like a device that does not exist.
  if (!normalized) return refusal(404, "not_found");
  auto device = storage_.find_device(*normalized);
  if (!device) return storage_failure("find device", device.error());
  // A device record with last_seen_ms 0 is treated as unknown, not as offline.
  if (!*device || (*device)->last_seen_ms == 0) return refusal(404, "not_found");
  if (!device_online(**device, now)) return refusal(409, "offline");

  // The viewer gets this secret once, in the answer below. The record holds its digest, so the
  // secret cannot be read back from there.
  const std::string claim_secret = new_secret_token();
  RequestRecord record;
  record.request_id = new_uuid_v4();
  record.display_id = *normalized;
  record.viewer_label = clean_free_text(body->viewer_label, 64);
  record.operator_name = operator_name;
  record.claim_digest = secret_digest(claim_secret);
  record.created_ms = now;
  // The count is added unconverted to a time in milliseconds, so request_ttl has to be in
  // milliseconds too: 1000000 plus 60000 gives 1060000.
  record.expires_ms = now + static_cast<std::int64_t>(config_.request_ttl.count());
  auto created = storage_.create_request(record, now);
  if (!created) return storage_failure("create request", created.error());
  if (*created == CreateRequestOutcome::Busy) return refusal(409, "busy");

  core::log_info(kSignal, "connection request created",
                 {{"request_id", record.request_id},
                  {"display_id", record.display_id},
                  {"operator", operator_name}});
  return body_answer(200, api_body::CreateBody{record.request_id, claim_secret, false});
}

HttpResponse Api::get_request(const HttpRequest& request, const Params& params) {
  const std::string_view request_id = params.at(0);
  const api_body::NotFoundBody missing;
  if (!is_valid_id(request_id)) return body_answer(200, missing);
  const std::int64_t now = now_ms();
  auto found = storage_.find_request(request_id, now);
  if (!found) return storage_failure("find request", found.error());
  if (!*found) return body_answer(200, missing);
  const RequestRecord& record = **found;

  // Only the holder of the claim secret learns the state, and with it the token.
  const auto claim = query_value(request.query, "claim");
  // A missing claim and a wrong one get the same 403. The check must stay ahead of everything
  // below that reads the record's state.
  if (!claim || !equal_secrets(secret_digest(*claim), record.claim_digest)) {
    return refusal(403, "forbidden");
  }

  std::optional<std::string> token;
  if (record.status == kRequestAccepted && !record.session_id.empty()) {
    auto session = storage_.find_session(record.session_id);
    if (!session) return storage_failure("find session", session.error());
    // The token is handed out on each poll until it is redeemed, closed off or expired, so a
    // viewer who lost one answer can ask again. After that the status is still answered, just
    // without a token.
    if (*session && !(*session)->token_used && !(*session)->closed &&
        (*session)->token_expires_ms > now && (*session)->expires_ms > now &&
        !(*session)->session_token.empty()) {
      token = (*session)->session_token;
    }
  }
  return body_answer(200, api_body::StatusBody{true, record.status, std::move(token)});
}

HttpResponse Api::post_respond(const HttpRequest& request, const Params&) {
  // The table checks the decision's word and keeps its time within 64 bits.
  auto body = read_request_body<api_body::DecisionRequest>(request.body);
  // A malformed request id is refused before verify_proof, so it does not use up the nonce.
  if (!body || !is_valid_id(body->request_id)) return bad_request();
  // Left-out permissions become the default set, normalized like any other. They matter only when
  // the decision is to accept.
  const Permissions permissions =
      ty::protocol::normalize_permissions(body->permissions.value_or(Permissions{}));
  const std::string& decision = body->decision;
  const std::string& request_id = body->request_id;
  const std::string& display_id = body->display_id;

  const std::string signed_text =
      ty::protocol::decision_signing_string(display_id, body->public_key_hex, request_id, decision,
                                            body->timestamp_unix_ms, body->nonce_hex);
  // The cast relies on the bound kept by the table: a wider value would be cut to a different time
  // from the one that was signed. A time above the signed 64-bit range is still refused in
  // check_proof.
  const SignedClaim claim{display_id, body->public_key_hex,
                          static_cast<std::uint64_t>(body->timestamp_unix_ms), body->nonce_hex,
                          body->signature_hex};
  auto proof = verify_proof(claim, signed_text, request, "forbidden");
  if (auto* answer = std::get_if<HttpResponse>(&proof)) return std::move(*answer);
  const auto& verified = std::get<VerifiedProof>(proof);
  auto finish = [&](HttpResponse answer) { return finish_proof(verified, std::move(answer)); };

  const std::int64_t now = now_ms();
  auto found = storage_.find_request(request_id, now);
  if (!found) return storage_failure("find request", found.error());
  // Another device's request is as unknown to this one as a request that never existed.
  if (!*found || (*found)->display_id != display_id) return finish(refusal(404, "not_found"));
  const RequestRecord& record = **found;

  // Two words are tested for and whatever else arrives falls through to accepting, so a new
  // decision word in the table needs its own branch here.
  if (decision == "reject") {
    auto rejected = storage_.reject_request(record.request_id, now);
    if (!rejected) return storage_failure("reject request", rejected.error());
    // Expired or already decided: either way the request is no longer open.
    if (*rejected == TransitionOutcome::NotAllowed) return finish(refusal(409, "expired"));
    core::log_info(kSignal, "connection request rejected", {{"request_id", record.request_id}});
    return finish(body_answer(200, api_body::EmptyBody{}));
  }

  if (decision == "disconnect") {
    // Nothing to disconnect before the request was accepted.
    if (record.session_id.empty()) return finish(refusal(404, "not_found"));
    // The outcome is not looked at, so disconnecting a session that is already closed is answered
    // 200 as well.
    auto closed = storage_.close_session(record.session_id);
    if (!closed) return storage_failure("close session", closed.error());
    core::log_info(kSignal, "session disconnected by device",
                   {{"session", session_fingerprint(record.session_id)}});
    return finish(body_answer(200, api_body::EmptyBody{}));
  }

  // accept
  const std::string session_token = new_secret_token();
  // The two secrets go to different ends: this ticket goes to the device in the answer below,
  // while the session token waits for the viewer in get_request.
  const std::string client_ticket = new_secret_token();
  SessionRecord session;
  session.session_id = new_uuid_v4();
  session.request_id = record.request_id;
  session.display_id = record.display_id;
  session.permissions = permissions;
  session.created_ms = now;
  session.expires_ms = now + static_cast<std::int64_t>(config_.session_ttl.count());
  // The token is stored as it is because get_request has to hand it out later. post_redeem
  // compares only the digest, and for the client ticket nothing but the digest is kept.
  session.session_token = session_token;
  session.token_digest = secret_digest(session_token);
  // The token has its own, separate lifetime. With now at 1000000, a token lifetime of 120000 and
  // a session lifetime of 3600000, it must be redeemed before 1120000, while the session runs
  // until 4600000.
  session.token_expires_ms = now + static_cast<std::int64_t>(config_.session_token_ttl.count());
  session.client_ticket_digest = secret_digest(client_ticket);
  // The storage decides whether the request is still open and takes the session in the same call.
  // If it refuses, the new secrets are dropped without having been given to anyone.
  auto accepted = storage_.accept_request(record.request_id, session, now);
  if (!accepted) return storage_failure("accept request", accepted.error());
  // Expired or already decided: either way the request is no longer open.
  if (*accepted == TransitionOutcome::NotAllowed) return finish(refusal(409, "expired"));
  core::log_info(
      kSignal, "connection request accepted",
      {{"request_id", record.request_id}, {"session", session_fingerprint(session.session_id)}});
  // finish stores this answer with the client ticket in it, so a device that lost the answer and
  // repeats the same body gets the same ticket, not a 409 for a request already decided.
  return finish(
      body_answer(200, api_body::DecisionBody{session.session_id, client_ticket,
                                              core::u128(session.expires_ms), permissions}));
}

}  // namespace ty::server
