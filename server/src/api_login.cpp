// Operator login: scrypt-checked passwords on a hashing pool of their own, per-address
// limits, and a back-off per operator name and client address.
#include "api.hpp"
#include "api_common.hpp"
#include "ty/protocol/api/directory_bodies.hpp"
#include "secrets.hpp"
#include "ty/core/logging/log.hpp"

namespace ty::server {
namespace {

constexpr std::string_view kSecurity = "security";

void wipe(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

}  // namespace

void Api::post_login(const HttpRequest& request, Respond respond) {
  const auto now = std::chrono::steady_clock::now();
  if (!login_limit_.allow(request.remote_address, now)) {
    core::log_info(kSecurity, "operator login rate limited", {{"remote", request.remote_address}});
    return respond(refusal(429, "rate_limited"));
  }
  auto body = read_request_body<api_body::LoginRequest>(request.body);
  if (!body) return respond(bad_request());

  // Checked before any account is looked at: a name that is no account waits alike.
  if (login_backoff_.waiting(body->username, request.remote_address, now)) {
    core::log_info(kSecurity, "operator login refused",
                   {{"reason", "waiting after failures"}, {"remote", request.remote_address}});
    return respond(refusal(429, "locked"));
  }

  auto job = [this, username = std::move(body->username), password = std::move(body->password),
              remote = request.remote_address, respond]() mutable {
    HttpResponse answer;
    try {
      answer = finish_login(username, password, remote);
    } catch (const std::exception& e) {
      core::log_error("ty_server::http", "login failed", {{"error", e.what()}});
      answer = refusal(500, "internal");
    }
    wipe(password);
    respond(std::move(answer));
  };
  if (!hashing_.submit(std::move(job))) {
    // Every hashing thread is busy and the queue is full: the total is bounded.
    core::log_info(kSecurity, "operator login refused",
                   {{"reason", "hashing queue full"}, {"remote", request.remote_address}});
    respond(refusal(429, "rate_limited"));
  }
}

const std::string& Api::dummy_password_hash() {
  std::call_once(dummy_hash_once_, [this] {
    dummy_hash_ = hash_password(new_secret_token(), config_.scrypt_log2_n).value_or("");
  });
  return dummy_hash_;
}

HttpResponse Api::finish_login(const std::string& username, const std::string& password,
                               const std::string& remote_address) {
  auto account = storage_.find_operator(username);
  if (!account) return storage_failure("find operator", account.error());
  // A name that is no account costs the same work and gets the same answer.
  const std::string& stored = *account ? (*account)->password_hash : dummy_password_hash();
  const bool good = verify_password(password, stored) && account->has_value();
  if (!good) {
    login_backoff_.record_failure(username, remote_address, std::chrono::steady_clock::now());
    if (*account) {
      core::log_info(
          kSecurity, "operator login refused",
          {{"reason", "bad password"}, {"operator", (*account)->name}, {"remote", remote_address}});
    } else {
      core::log_info(kSecurity, "operator login refused",
                     {{"reason", "unknown operator"}, {"remote", remote_address}});
    }
    return refusal(401, "unauthorized");
  }
  login_backoff_.record_success(username, remote_address);

  // A hash made with a lower cost than today's is replaced while the password is at hand.
  if (const auto cost = password_hash_cost(stored); cost && *cost < config_.scrypt_log2_n) {
    if (auto stronger = hash_password(password, config_.scrypt_log2_n)) {
      if (auto upgraded = storage_.upgrade_password_hash(username, stored, *stronger); !upgraded) {
        core::log_warn("ty_server::storage", "password hash upgrade failed",
                       {{"error", upgraded.error().message}});
      } else {
        core::log_info(
            kSecurity, "operator password hash upgraded",
            {{"operator", username}, {"log2_n", *cost}, {"to_log2_n", config_.scrypt_log2_n}});
      }
    }
  }

  const std::int64_t now = now_ms();
  const std::string token = new_secret_token();
  if (auto stored_token = storage_.add_operator_token(
          secret_digest(token), username,
          now + static_cast<std::int64_t>(config_.operator_token_ttl.count()));
      !stored_token) {
    return storage_failure("store operator token", stored_token.error());
  }
  core::log_info(kSecurity, "operator logged in",
                 {{"operator", username}, {"remote", remote_address}});
  return body_answer(200, api_body::LoginBody{token});
}

}  // namespace ty::server
