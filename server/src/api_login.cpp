// Operator login: scrypt-checked passwords, per-address limits, account locks.
#include "api.hpp"
#include "api_common.hpp"
#include "secrets.hpp"
#include "ty/core/logging/log.hpp"

namespace ty::server {
namespace {

constexpr std::string_view kSecurity = "security";

}  // namespace

HttpResponse Api::post_login(const HttpRequest& request, const Params&) {
  if (!login_limit_.allow(request.remote_address, std::chrono::steady_clock::now())) {
    core::log_info(kSecurity, "operator login rate limited",
                   {{"remote", request.remote_address}});
    return refusal(429, "rate_limited");
  }
  auto parsed = parse_object_body(request.body);
  if (!parsed) return bad_request();
  const json::ObjectReader object(*parsed);
  auto username = object.required<std::string>("username");
  auto password = object.required<std::string>("password");
  if (!username || !password) return bad_request();

  const std::int64_t now = now_ms();
  auto account = storage_.find_operator(*username);
  if (!account) return storage_failure("find operator", account.error());
  if (!*account) {
    // Spend the same work as for a real account, so timing does not tell names apart.
    static const std::string kDummy = hash_password("dummy", config_.scrypt_log2_n).value_or("");
    (void)verify_password(*password, kDummy);
    core::log_info(kSecurity, "operator login refused", {{"reason", "unknown operator"}});
    return refusal(401, "unauthorized");
  }
  if ((*account)->locked_until_ms > now) {
    core::log_info(kSecurity, "operator login refused",
                   {{"reason", "locked"}, {"operator", (*account)->name}});
    return refusal(429, "locked");
  }
  if (!verify_password(*password, (*account)->password_hash)) {
    if (auto failed = storage_.record_login_failure(
            (*account)->name, config_.login_failures_before_lock,
            static_cast<std::int64_t>(config_.login_lock.count()), now);
        !failed) {
      return storage_failure("record login failure", failed.error());
    }
    core::log_info(kSecurity, "operator login refused",
                   {{"reason", "bad password"}, {"operator", (*account)->name}});
    return refusal(401, "unauthorized");
  }

  if (auto reset = storage_.record_login_success((*account)->name); !reset) {
    return storage_failure("record login success", reset.error());
  }
  const std::string token = new_secret_token();
  if (auto stored = storage_.add_operator_token(
          secret_digest(token), (*account)->name,
          now + static_cast<std::int64_t>(config_.operator_token_ttl.count()));
      !stored) {
    return storage_failure("store operator token", stored.error());
  }
  core::log_info(kSecurity, "operator logged in", {{"operator", (*account)->name}});
  return json_answer(200, {{"token", token}});
}

}  // namespace ty::server
