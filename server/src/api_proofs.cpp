// Verification of signed bodies: key binding, signature, freshness, nonce.
#include <cstdlib>

#include "api.hpp"
#include "api_common.hpp"
#include "request_digest.hpp"
#include "ty/protocol/display_id.hpp"
#include "ty/core/hex.hpp"
#include "ty/core/logging/log.hpp"

namespace ty::server {
namespace {

constexpr std::string_view kSecurity = "security";
// How often (in verified proofs) the nonces that can no longer pass the window are dropped.
constexpr std::uint64_t kPruneEvery = 1024;

HttpResponse refuse(std::string_view reason, std::string_view display_id,
                    std::string_view refusal_code) {
  core::log_info(kSecurity, "signed proof refused",
                 {{"reason", reason}, {"display_id", display_id}});
  return refusal(403, refusal_code);
}

}  // namespace

std::variant<CheckedProof, HttpResponse> Api::check_proof(SignedClaim claim,
                                                          std::string_view signed_text,
                                                          const HttpRequest& request,
                                                          std::string_view refusal_code) {
  if (!ty::protocol::is_stored_display_id(claim.display_id) ||
      !is_lower_hex(claim.public_key_hex, 64) || !is_lower_hex(claim.nonce_hex, 32) ||
      claim.signature_hex.size() != 128) {
    return bad_request();
  }
  auto key = core::decode_hex_array<32>(claim.public_key_hex);
  auto signature = core::decode_hex_array<64>(claim.signature_hex);
  if (!key || !signature) return bad_request();

  auto check = verifying_keys_.prepare(*key);
  // The display ID is only ever accepted with the key it is derived from.
  if (check.display_id() != claim.display_id) {
    return refuse("display id does not match key", claim.display_id, refusal_code);
  }
  if (!check.verify(signed_text, *signature)) {
    return refuse("bad signature", claim.display_id, refusal_code);
  }
  const std::int64_t now = now_ms();
  const auto window = static_cast<std::int64_t>(config_.proof_window.count());
  if (claim.timestamp_ms > static_cast<std::uint64_t>(INT64_MAX) ||
      std::llabs(static_cast<std::int64_t>(claim.timestamp_ms) - now) > window) {
    return refuse("timestamp outside window", claim.display_id, refusal_code);
  }

  // The digest covers the endpoint too: a record is good for one request only.
  return CheckedProof{std::move(claim.display_id), std::move(claim.public_key_hex),
                      std::move(claim.nonce_hex),
                      request_digest_hex(request.method, request.path, request.body)};
}

std::variant<VerifiedProof, HttpResponse> Api::claim_proof(const CheckedProof& proof,
                                                           std::string_view refusal_code) {
  const std::int64_t now = now_ms();
  auto bound = storage_.bind_device(proof.display_id, proof.public_key_hex, now);
  if (!bound) return storage_failure("bind device", bound.error());
  if (*bound == BindOutcome::KeyMismatch) {
    return refuse("display id bound to another key", proof.display_id, refusal_code);
  }
  auto claimed =
      storage_.claim_nonce(proof.public_key_hex, proof.nonce_hex, proof.body_digest, now);
  if (!claimed) return storage_failure("claim nonce", claimed.error());
  switch (claimed->state) {
    case NonceState::Fresh:
      break;
    case NonceState::Replay:
      // The client's retry after a lost answer sends the identical body again.
      return HttpResponse{claimed->answer_status, std::move(claimed->answer_body)};
    case NonceState::InFlight:
      return refusal(409, "busy");
    case NonceState::Conflict:
      return refuse("nonce reused", proof.display_id, refusal_code);
  }

  if (proofs_since_prune_.fetch_add(1) % kPruneEvery == kPruneEvery - 1) {
    // A nonce older than twice the window (plus slack) belongs to a proof whose
    // timestamp can no longer pass, so forgetting it cannot let a replay through.
    const auto window = static_cast<std::int64_t>(config_.proof_window.count());
    if (auto pruned = storage_.prune_nonces(now - 3 * window); !pruned) {
      core::log_warn("ty_server::storage", "nonce pruning failed",
                     {{"error", pruned.error().message}});
    }
  }
  return VerifiedProof{proof.public_key_hex, proof.nonce_hex};
}

std::variant<VerifiedProof, HttpResponse> Api::verify_proof(const SignedClaim& claim,
                                                            std::string_view signed_text,
                                                            const HttpRequest& request,
                                                            std::string_view refusal_code) {
  auto checked = check_proof(claim, signed_text, request, refusal_code);
  if (auto* answer = std::get_if<HttpResponse>(&checked)) return std::move(*answer);
  return claim_proof(std::get<CheckedProof>(checked), refusal_code);
}

HttpResponse Api::finish_proof(const VerifiedProof& proof, HttpResponse answer) {
  if (auto stored = storage_.store_nonce_answer(proof.public_key_hex, proof.nonce_hex,
                                                answer.status, answer.body);
      !stored) {
    core::log_warn("ty_server::storage", "storing a proof's answer failed",
                   {{"error", stored.error().message}});
  }
  return answer;
}

}  // namespace ty::server
