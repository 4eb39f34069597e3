// Session channel: the client's signed handshake and the two ends' ephemeral keys.
#include "api_channel.hpp"

#include "api.hpp"
#include "api_common.hpp"
#include "ty/protocol/api/channel_bodies.hpp"
#include "ty/protocol/signed_text.hpp"
#include "secrets.hpp"
#include "ty/core/logging/log.hpp"

namespace ty::server {
namespace {

constexpr std::string_view kChannel = "ty_server::channel";

std::optional<std::string> key_or_null(const std::string& key_hex) {
  if (key_hex.empty()) return std::nullopt;
  return key_hex;
}

bool matches(std::string_view digest, const std::string& stored_digest) {
  return !stored_digest.empty() && equal_secrets(digest, stored_digest);
}

}  // namespace

std::string_view direction_of(SessionEnd end) {
  return end == SessionEnd::Client ? "client" : "viewer";
}

std::variant<SessionEnd, HttpResponse> session_end_of(const SessionRecord& session,
                                                      const HttpRequest& request) {
  constexpr std::string_view kBearer = "Bearer ";
  const std::string_view header = request.authorization;
  if (header.starts_with(kBearer) && header.size() > kBearer.size()) {
    const std::string digest = secret_digest(header.substr(kBearer.size()));
    if (matches(digest, session.client_ticket_digest)) return SessionEnd::Client;
    if (matches(digest, session.viewer_ticket_digest)) return SessionEnd::Viewer;
  }
  core::log_info(
      "security", "session request without a ticket of the session",
      {{"session", session_fingerprint(session.session_id)}, {"remote", request.remote_address}});
  return refusal(401, "unauthorized");
}

std::variant<SessionRecord, HttpResponse> find_open_session(Storage& storage,
                                                            std::string_view session_id,
                                                            std::int64_t now_ms) {
  if (!is_valid_id(session_id)) return refusal(404, "not_found");
  auto session = storage.find_session(session_id);
  if (!session) return storage_failure("find session", session.error());
  if (!*session) return refusal(404, "not_found");
  if ((*session)->closed || (*session)->expires_ms <= now_ms) {
    // An expired session is never closed explicitly: its envelopes go the first time
    // anyone asks after it is over, or with the next sweep.
    if (auto dropped = storage.delete_envelopes(session_id); !dropped) {
      return storage_failure("delete envelopes", dropped.error());
    }
    return refusal(409, "expired");
  }
  return std::move(**session);
}

HttpResponse Api::post_handshake(const HttpRequest& request, const Params& params) {
  // The table checks the key (64 lower-case hex digits) and keeps the time within 64 bits.
  auto body = read_request_body<api_body::HandshakeRequest>(request.body);
  if (!body) return bad_request();
  // The signature covers the body's session id; it must name this very session, byte
  // for byte (ids differing in letter case are different sessions).
  const std::string_view path_id = params.at(0);
  if (body->session_id != path_id) return bad_request();

  const std::int64_t now = now_ms();
  auto found = find_open_session(storage_, path_id, now);
  if (auto* answer = std::get_if<HttpResponse>(&found)) return std::move(*answer);
  const auto& session = std::get<SessionRecord>(found);
  auto end = session_end_of(session, request);
  if (auto* answer = std::get_if<HttpResponse>(&end)) return std::move(*answer);
  // The handshake publishes the client end's key: the viewer's key came with its redemption.
  if (std::get<SessionEnd>(end) != SessionEnd::Client) return refusal(403, "forbidden");

  // Only the device that accepted the session speaks for its client end.
  auto device = storage_.find_device(session.display_id);
  if (!device) return storage_failure("find device", device.error());
  if (!*device) return refusal(403, "forbidden");
  const SignedClaim claim{session.display_id, (*device)->public_key_hex,
                          static_cast<std::uint64_t>(body->timestamp_unix_ms), body->nonce_hex,
                          body->signature_hex};
  auto proof =
      verify_proof(claim,
                   ty::protocol::handshake_transcript(body->session_id, body->ephemeral_public_hex,
                                                      body->timestamp_unix_ms, body->nonce_hex),
                   request, "forbidden");
  if (auto* answer = std::get_if<HttpResponse>(&proof)) return std::move(*answer);
  const auto& verified = std::get<VerifiedProof>(proof);
  auto finish = [&](HttpResponse answer) { return finish_proof(verified, std::move(answer)); };

  // The key is set once; the viewer may already have derived the session key from it.
  auto recorded = storage_.set_client_public_key(path_id, body->ephemeral_public_hex, now);
  if (!recorded) return storage_failure("set client key", recorded.error());
  if (*recorded == TransitionOutcome::NotAllowed) {
    core::log_info("security", "second client handshake key refused",
                   {{"session", session_fingerprint(path_id)}});
    return finish(refusal(409, "busy"));
  }
  core::log_info(kChannel, "client handshake recorded",
                 {{"session", session_fingerprint(path_id)}});
  return finish(body_answer(200, api_body::EmptyBody{}));
}

HttpResponse Api::get_handshake(const HttpRequest& request, const Params& params) {
  auto found = find_open_session(storage_, params.at(0), now_ms());
  if (auto* answer = std::get_if<HttpResponse>(&found)) return std::move(*answer);
  const auto& session = std::get<SessionRecord>(found);
  auto end = session_end_of(session, request);
  if (auto* answer = std::get_if<HttpResponse>(&end)) return std::move(*answer);
  return body_answer(200, api_body::HandshakeBody{key_or_null(session.client_public_hex),
                                                  key_or_null(session.viewer_public_hex)});
}

}  // namespace ty::server
