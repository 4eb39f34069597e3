/*
 * Lets a test call the API in-process and break or pause the storage beneath it at a chosen call.
 * ApiHarness owns the whole chain: post() and get() go to the Api, the Api calls StorageProbe, and
 * each override there asks enter() before forwarding to the SQLite storage. The test steers from
 * the side, through storage() for faults and hooks and clock() for time. Set-up requests pass
 * through the same probe, so a fault is to be armed after them. A mutex and an atomic guard what
 * the test and the handler threads share.
 */
#pragma once
// The API handlers without a listener: the real Api on the real SQLite storage, seen
// through a storage probe that can fail or hold any operation, and driven by a clock
// the test sets. For behaviour that needs a fault or an exact instant.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api.hpp"
#include "storage.hpp"
#include "support/server_harness.hpp"
#include "ty/testing/temp_dir.hpp"

namespace ty::server::testing {

// Passes every call through to another storage, except the operations named in
// fail(), which answer a StorageError without reaching it. A hook set with
// on_enter() runs first on the calling thread (to hold a request at a chosen step).
class StorageProbe final : public Storage {
 public:
  // Keeps a reference and owns nothing, so `inner` must outlive the probe.
  explicit StorageProbe(Storage& inner) : inner_(inner) {}

  // The storage fault tests search answers for the word "disk" to prove that this text does not
  // leak, so the word has to stay in it.
  static constexpr std::string_view kFault = "disk I/O error (injected)";

  // The name is that of the Storage method and is not checked: a misspelled one is stored and
  // never matches. The fault lasts for every later call until heal(), and naming an operation
  // twice changes nothing.
  void fail(std::string_view operation) {
    std::lock_guard lock(mutex_);
    failing_.insert(std::string(operation));
  }
  // Clears all faults at once but leaves the hook in place.
  void heal() {
    std::lock_guard lock(mutex_);
    failing_.clear();
  }
  // Replaces the earlier hook; an empty function removes it. The hook sees every operation that is
  // not set to fail, so it has to pick by name. post() and get() wait for their answer, so a
  // request held here must be sent from another thread than the one that releases it.
  void on_enter(std::function<void(std::string_view operation)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  // Calls made on this reference skip both faults and hook, which lets a test look at or change
  // the stored state while operations are failing.
  Storage& inner() { return inner_; }

  StorageResult<BindOutcome> bind_device(std::string_view display_id,
                                         std::string_view public_key_hex,
                                         std::int64_t now_ms) override {
    // The pattern of all the overrides: enter() returns an error only for a failing operation, and
    // the return here then keeps the call from reaching the database, so an injected fault changes
    // no rows. The literal must equal the method's name, as fail() and the hook go by it.
    if (auto fault = enter("bind_device")) return std::unexpected(std::move(*fault));
    // The inner result is returned as it is, so a real SQLite error comes through unchanged beside
    // the injected ones.
    return inner_.bind_device(display_id, public_key_hex, now_ms);
  }
  StorageResult<void> record_presence(std::string_view display_id, std::string_view device_name,
                                      std::string_view os_name,
                                      std::optional<std::string_view> app_version,
                                      std::int64_t now_ms) override {
    if (auto fault = enter("record_presence")) return std::unexpected(std::move(*fault));
    return inner_.record_presence(display_id, device_name, os_name, app_version, now_ms);
  }
  StorageResult<std::optional<DeviceRecord>> find_device(std::string_view display_id) override {
    if (auto fault = enter("find_device")) return std::unexpected(std::move(*fault));
    return inner_.find_device(display_id);
  }
  StorageResult<NonceClaim> claim_nonce(std::string_view public_key_hex, std::string_view nonce_hex,
                                        std::string_view body_digest,
                                        std::int64_t now_ms) override {
    if (auto fault = enter("claim_nonce")) return std::unexpected(std::move(*fault));
    return inner_.claim_nonce(public_key_hex, nonce_hex, body_digest, now_ms);
  }
  // Has a name apart from claim_nonce, so a test can let the claim be stored and fail only the
  // keeping of its answer.
  StorageResult<void> store_nonce_answer(std::string_view public_key_hex,
                                         std::string_view nonce_hex, unsigned status,
                                         std::string_view body) override {
    if (auto fault = enter("store_nonce_answer")) return std::unexpected(std::move(*fault));
    return inner_.store_nonce_answer(public_key_hex, nonce_hex, status, body);
  }
  StorageResult<void> prune_nonces(std::int64_t seen_before_ms) override {
    if (auto fault = enter("prune_nonces")) return std::unexpected(std::move(*fault));
    return inner_.prune_nonces(seen_before_ms);
  }
  StorageResult<void> put_operator(std::string_view name, std::string_view password_hash,
                                   std::int64_t now_ms) override {
    if (auto fault = enter("put_operator")) return std::unexpected(std::move(*fault));
    return inner_.put_operator(name, password_hash, now_ms);
  }
  StorageResult<std::optional<OperatorRecord>> find_operator(std::string_view name) override {
    if (auto fault = enter("find_operator")) return std::unexpected(std::move(*fault));
    return inner_.find_operator(name);
  }
  StorageResult<void> upgrade_password_hash(std::string_view name, std::string_view old_hash,
                                            std::string_view new_hash) override {
    if (auto fault = enter("upgrade_password_hash")) return std::unexpected(std::move(*fault));
    return inner_.upgrade_password_hash(name, old_hash, new_hash);
  }
  // Maintenance can be run on the probe too, so failing this or another prune operation reaches a
  // maintenance pass as well as a request.
  StorageResult<std::size_t> prune_devices(std::int64_t seen_before_ms,
                                           std::int64_t now_ms) override {
    if (auto fault = enter("prune_devices")) return std::unexpected(std::move(*fault));
    return inner_.prune_devices(seen_before_ms, now_ms);
  }
  StorageResult<void> prune_operator_tokens(std::int64_t now_ms) override {
    if (auto fault = enter("prune_operator_tokens")) return std::unexpected(std::move(*fault));
    return inner_.prune_operator_tokens(now_ms);
  }
  StorageResult<void> add_operator_token(std::string_view token_digest, std::string_view name,
                                         std::int64_t expires_ms) override {
    if (auto fault = enter("add_operator_token")) return std::unexpected(std::move(*fault));
    return inner_.add_operator_token(token_digest, name, expires_ms);
  }
  StorageResult<std::optional<std::string>> find_operator_token(std::string_view token_digest,
                                                                std::int64_t now_ms) override {
    if (auto fault = enter("find_operator_token")) return std::unexpected(std::move(*fault));
    return inner_.find_operator_token(token_digest, now_ms);
  }
  StorageResult<CreateRequestOutcome> create_request(const RequestRecord& request,
                                                     std::int64_t now_ms) override {
    if (auto fault = enter("create_request")) return std::unexpected(std::move(*fault));
    return inner_.create_request(request, now_ms);
  }
  StorageResult<std::optional<RequestRecord>> find_request(std::string_view request_id,
                                                           std::int64_t now_ms) override {
    if (auto fault = enter("find_request")) return std::unexpected(std::move(*fault));
    return inner_.find_request(request_id, now_ms);
  }
  StorageResult<std::optional<RequestRecord>> pending_request_for(std::string_view display_id,
                                                                  std::int64_t now_ms) override {
    if (auto fault = enter("pending_request_for")) return std::unexpected(std::move(*fault));
    return inner_.pending_request_for(display_id, now_ms);
  }
  StorageResult<TransitionOutcome> reject_request(std::string_view request_id,
                                                  std::int64_t now_ms) override {
    if (auto fault = enter("reject_request")) return std::unexpected(std::move(*fault));
    return inner_.reject_request(request_id, now_ms);
  }
  StorageResult<TransitionOutcome> accept_request(std::string_view request_id,
                                                  const SessionRecord& session,
                                                  std::int64_t now_ms) override {
    // A fault here comes before the request changes state and before the session is stored, so the
    // request stays pending and can be accepted again after heal().
    if (auto fault = enter("accept_request")) return std::unexpected(std::move(*fault));
    return inner_.accept_request(request_id, session, now_ms);
  }
  StorageResult<std::optional<SessionRecord>> find_session(std::string_view session_id) override {
    if (auto fault = enter("find_session")) return std::unexpected(std::move(*fault));
    return inner_.find_session(session_id);
  }
  StorageResult<TransitionOutcome> redeem_session(std::string_view session_id,
                                                  std::string_view viewer_ticket_digest,
                                                  std::string_view viewer_public_hex,
                                                  std::int64_t now_ms) override {
    // Stops before the token is spent, which is why the same redemption can succeed after heal().
    if (auto fault = enter("redeem_session")) return std::unexpected(std::move(*fault));
    return inner_.redeem_session(session_id, viewer_ticket_digest, viewer_public_hex, now_ms);
  }
  StorageResult<TransitionOutcome> close_session(std::string_view session_id) override {
    if (auto fault = enter("close_session")) return std::unexpected(std::move(*fault));
    return inner_.close_session(session_id);
  }
  StorageResult<void> set_session_permissions(
      std::string_view session_id, const ty::protocol::Permissions& permissions) override {
    if (auto fault = enter("set_session_permissions")) return std::unexpected(std::move(*fault));
    return inner_.set_session_permissions(session_id, permissions);
  }
  StorageResult<TransitionOutcome> add_session_event(std::string_view session_id,
                                                     std::string_view action,
                                                     std::string_view detail, unsigned max_events,
                                                     std::int64_t now_ms) override {
    if (auto fault = enter("add_session_event")) return std::unexpected(std::move(*fault));
    return inner_.add_session_event(session_id, action, detail, max_events, now_ms);
  }
  StorageResult<TransitionOutcome> set_client_public_key(std::string_view session_id,
                                                         std::string_view client_public_hex,
                                                         std::int64_t now_ms) override {
    if (auto fault = enter("set_client_public_key")) return std::unexpected(std::move(*fault));
    return inner_.set_client_public_key(session_id, client_public_hex, now_ms);
  }
  StorageResult<StoreEnvelopeOutcome> store_envelope(std::string_view session_id,
                                                     std::string_view direction,
                                                     const EnvelopeRecord& envelope,
                                                     const EnvelopeQuota& quota,
                                                     std::int64_t now_ms) override {
    if (auto fault = enter("store_envelope")) return std::unexpected(std::move(*fault));
    return inner_.store_envelope(session_id, direction, envelope, quota, now_ms);
  }
  StorageResult<std::vector<EnvelopeRecord>> list_envelopes(std::string_view session_id,
                                                            std::string_view direction,
                                                            std::uint64_t after,
                                                            std::size_t max_count,
                                                            std::size_t max_hex_bytes) override {
    if (auto fault = enter("list_envelopes")) return std::unexpected(std::move(*fault));
    return inner_.list_envelopes(session_id, direction, after, max_count, max_hex_bytes);
  }
  StorageResult<void> delete_envelopes(std::string_view session_id) override {
    if (auto fault = enter("delete_envelopes")) return std::unexpected(std::move(*fault));
    return inner_.delete_envelopes(session_id);
  }
  StorageResult<void> prune_envelopes(std::int64_t now_ms) override {
    if (auto fault = enter("prune_envelopes")) return std::unexpected(std::move(*fault));
    return inner_.prune_envelopes(now_ms);
  }

 private:
  // Decides what happens to one call: an error means stop, nullopt means forward. A failing
  // operation returns before the hook is called, so a hook never sees it.
  std::optional<StorageError> enter(std::string_view operation) {
    std::function<void(std::string_view)> hook;
    {
      std::lock_guard lock(mutex_);
      // Copied under the lock and called after it. The hook may then block for long, or call
      // fail(), heal() or on_enter() itself, without a deadlock on the mutex, and replacing hook_
      // meanwhile does not destroy the one that is running.
      hook = hook_;
      // The set compares std::string only, so the view has to be turned into one for the lookup.
      if (failing_.contains(std::string(operation))) {
        return StorageError{std::string(kFault)};
      }
    }
    // Runs after the fault check, so a fault armed from inside the hook takes effect with the next
    // call, not this one.
    if (hook) hook(operation);
    return std::nullopt;
  }

  Storage& inner_;
  // Guards failing_ and hook_ only. Calls to the inner storage run outside it, so the probe does
  // not put concurrent requests in a line.
  std::mutex mutex_;
  std::set<std::string> failing_;
  std::function<void(std::string_view)> hook_;
};

// Unix milliseconds that move only when the test says so.
class ManualClock {
 public:
  // Starting at 1000, advance(500) makes now() 1500 and set(200) then takes it back to 200:
  // nothing keeps the time from going backwards.
  explicit ManualClock(std::int64_t start) : now_(start) {}
  std::int64_t now() const { return now_.load(); }
  void set(std::int64_t ms) { now_.store(ms); }
  // One atomic step, so two threads advancing at the same time both count.
  void advance(std::int64_t ms) { now_.fetch_add(ms); }

 private:
  // Atomic because a handler on another thread may read the time while the test moves it. It also
  // makes the clock, and so the harness holding it, impossible to copy or move, which keeps the
  // `this` captured for the Api valid.
  std::atomic<std::int64_t> now_;
};

class ApiHarness {
 public:
  // `adjust` may change the configuration before the Api is made. Requests without
  // an operator are allowed and the per-address limit is out of the way: the tests
  // that use this harness are about other rules.
  explicit ApiHarness(const std::function<void(ServerConfig&)>& adjust = {});

  // `authorization` is the whole header value, e.g. bearer(ticket).
  HttpResponse post(std::string_view path, std::string_view body,
                    std::string_view authorization = {});
  // A std::string converts to both string_view and json, so without this exact match such a call
  // would be ambiguous.
  HttpResponse post(std::string_view path, const std::string& body,
                    std::string_view authorization = {}) {
    return post(path, std::string_view(body), authorization);
  }
  HttpResponse post(std::string_view path, const nlohmann::json& body,
                    std::string_view authorization = {}) {
    // The temporary from dump() lives until the whole call has returned, and post() copies the
    // body into its request, so the view does not dangle.
    return post(path, std::string_view(body.dump()), authorization);
  }
  // `target` may carry a query after '?'.
  HttpResponse get(std::string_view target, std::string_view authorization = {});

  // Presence, request, acceptance and (when `redeem`) redemption; the test fails when
  // a step does.
  OpenedSession open_session(const TestDevice& device, bool redeem = true);
  // The session token a poll hands the viewer now (empty when none).
  std::string poll_token(const OpenedSession& session);

  // Read-only: changes belong in `adjust`, which runs before the storage and the Api are made.
  const ServerConfig& config() const { return config_; }
  // The Api asks this clock anew for each time it needs, so a move counts from its next reading.
  ManualClock& clock() { return clock_; }
  StorageProbe& storage() { return *probe_; }
  Api& api() { return *api_; }

 private:
  HttpResponse answer(const HttpRequest& request);

  // The order of the members matters, as they are destroyed from last to first: the Api goes
  // before the clock and the probe it uses, the probe before the storage it refers to, and the
  // directory outlives the database opened in it.
  ty::testing::TempDir directory_;
  ServerConfig config_;
  std::unique_ptr<Storage> sqlite_;
  std::unique_ptr<StorageProbe> probe_;
  ManualClock clock_;
  std::unique_ptr<Api> api_;
};

// The "code" of a refusal's body, empty when it has none.
std::string code_of(const HttpResponse& response);

}  // namespace ty::server::testing
