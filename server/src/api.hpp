#pragma once
// The /v1 API: the routes table, per-address rate limits, and the endpoint handlers.
// Free of any HTTP library; the listener hands it plain requests.
#include <atomic>
#include <mutex>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http_types.hpp"
#include "login_backoff.hpp"
#include "rate_limiter.hpp"
#include "storage.hpp"
#include "ty/server/server.hpp"
#include "verifying_keys.hpp"
#include "work_pool.hpp"
#include "write_batches.hpp"

namespace ty::server {

// The members every signed body carries, as sent.
struct SignedClaim {
  std::string display_id;
  std::string public_key_hex;
  std::uint64_t timestamp_ms = 0;
  std::string nonce_hex;
  std::string signature_hex;
};

// A proof whose signature, key and time passed (Api::check_proof); not yet checked
// against the key bound to the display ID, nor its nonce claimed.
struct CheckedProof {
  std::string display_id;
  std::string public_key_hex;
  std::string nonce_hex;
  std::string body_digest;  // of the method, path and body: one request only
};

// A proof that passed every check: the handler goes on and its answer is kept with
// the nonce (see Api::finish_proof).
struct VerifiedProof {
  std::string public_key_hex;
  std::string nonce_hex;
};

class Api final : public RequestHandler {
 public:
  // Milliseconds since the Unix epoch.
  using Clock = std::function<std::int64_t()>;

  // Without a clock the handlers go by the system clock; tests give their own to step
  // over expiry boundaries.
  Api(const ServerConfig& config, Storage& storage, Clock clock = {});
  ~Api() override;

  std::size_t body_limit(std::string_view method, std::string_view path) const override;
  void handle(const HttpRequest& request, Respond respond) override;
  bool allow_upgrade(std::string_view remote_address) override;

  // Drops the logins that wait for a hashing thread and joins those threads. The
  // server calls it once the listener no longer hands over requests.
  void stop();

  using Params = std::vector<std::string_view>;
  using Handler = HttpResponse (Api::*)(const HttpRequest&, const Params&);
  // A handler that answers later, from another thread.
  using AsyncHandler = void (Api::*)(const HttpRequest&, Respond);
  struct Route {
    std::string_view method;
    std::string_view pattern;  // "{}" stands for one path segment
    std::size_t body_limit;
    Handler handler;
    AsyncHandler async_handler = nullptr;  // used instead of handler when set
  };

  // Endpoint handlers; the routes table points at them.
  // Devices.
  void post_presence(const HttpRequest&, Respond);
  HttpResponse post_lookup(const HttpRequest&, const Params&);
  // Signaling.
  void post_inbox(const HttpRequest&, Respond);
  HttpResponse post_request(const HttpRequest&, const Params&);
  HttpResponse get_request(const HttpRequest&, const Params&);
  HttpResponse post_respond(const HttpRequest&, const Params&);
  // Sessions.
  HttpResponse get_session(const HttpRequest&, const Params&);
  HttpResponse post_permissions(const HttpRequest&, const Params&);
  HttpResponse post_event(const HttpRequest&, const Params&);
  HttpResponse post_redeem(const HttpRequest&, const Params&);
  HttpResponse post_end(const HttpRequest&, const Params&);
  // Operators.
  void post_login(const HttpRequest&, Respond);
  // Session channel: handshake keys and sealed envelopes.
  HttpResponse post_handshake(const HttpRequest&, const Params&);
  HttpResponse get_handshake(const HttpRequest&, const Params&);
  HttpResponse post_envelope(const HttpRequest&, const Params&);
  HttpResponse get_envelopes(const HttpRequest&, const Params&);

 private:
  // Checks a signed body: the display ID derives from the key, the signature covers
  // signed_text, the timestamp lies in the window, the display ID is bound to this
  // key, and the nonce is new. A byte-identical resubmission gets the first answer
  // back (the same body sent to another endpoint is a replay). Refusals answer 403 with
  // refusal_code.
  std::variant<VerifiedProof, HttpResponse> verify_proof(const SignedClaim& claim,
                                                         std::string_view signed_text,
                                                         const HttpRequest& request,
                                                         std::string_view refusal_code);
  // verify_proof in two steps: check_proof makes the checks of the body itself (the
  // costly ones, without storage), claim_proof those against storage: the display ID's
  // key (bound at first sight) and the nonce.
  std::variant<CheckedProof, HttpResponse> check_proof(SignedClaim claim,
                                                       std::string_view signed_text,
                                                       const HttpRequest& request,
                                                       std::string_view refusal_code);
  std::variant<VerifiedProof, HttpResponse> claim_proof(const CheckedProof& proof,
                                                        std::string_view refusal_code);
  // Answers with what `changes` returns, once its storage calls are committed (an
  // answer of 500 or more drops them). Where the storage commits requests together,
  // they run on the write batches' thread and this returns at once.
  void answer_after_changes(std::function<HttpResponse()> changes, Respond respond);
  // Runs `changes` in a request scope on this thread and commits what it changed
  // unless it answers 500 or more.
  HttpResponse answer_in_scope(const std::function<HttpResponse()>& changes);
  // Keeps the answer with the proof's nonce and returns it.
  HttpResponse finish_proof(const VerifiedProof& proof, HttpResponse answer);

  bool device_online(const DeviceRecord& device, std::int64_t now) const;
  // The time every handler goes by; hides the free now_ms() inside the handlers.
  std::int64_t now_ms() const;

  // The password check and its outcome, on a hashing thread.
  HttpResponse finish_login(const std::string& username, const std::string& password,
                            const std::string& remote_address);
  const std::string& dummy_password_hash();

  const ServerConfig& config_;
  Storage& storage_;
  Clock clock_;
  RateLimiter general_limit_;
  RateLimiter login_limit_;
  LoginBackoff login_backoff_;
  std::once_flag dummy_hash_once_;
  std::string dummy_hash_;
  WorkPool hashing_;  // its threads use the members above
  std::atomic<std::uint64_t> proofs_since_prune_{0};
  // Keys of recent signers ready for the signature check: enough for the devices
  // that poll a busy server without holding much (about 1 KiB each).
  VerifyingKeys verifying_keys_{4096};
  std::atomic<std::uint64_t> envelope_posts_{0};
  // Last, when the storage groups requests: its thread uses the members above.
  std::unique_ptr<WriteBatches> write_batches_;
};

}  // namespace ty::server
