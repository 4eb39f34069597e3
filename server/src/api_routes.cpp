// The routes table and the dispatch of one request.
#include <chrono>

#include "api.hpp"
#include "api_channel.hpp"
#include "api_common.hpp"
#include "ty/core/logging/log.hpp"

namespace ty::server {
namespace {

// Finds the handler for a request's method and path, runs it and sees that its answer is logged
// and sent. handle() looks the route up in kRoutes, then applies the general rate limit, and only
// then turns a missing route into 404 or 405. Ordinary handlers return their answer and run inside
// one storage scope that is committed before the answer leaves. Async handlers receive the
// callback instead and answer through it themselves. They can use answer_after_changes, which
// hands the work to the write batches when the storage groups requests and otherwise runs it at
// once in a scope.
constexpr std::size_t kSmallBody = 16 * 1024;

// Later endpoints (handshake, envelopes) slot in here with their own body limits.
constexpr Api::Route kRoutes[] = {
    {"POST", "/v1/devices/presence", kSmallBody, nullptr, &Api::post_presence},
    {"POST", "/v1/devices/lookup", kSmallBody, &Api::post_lookup},
    {"POST", "/v1/signaling/inbox", kSmallBody, nullptr, &Api::post_inbox},
    {"POST", "/v1/signaling/requests", kSmallBody, &Api::post_request},
    {"GET", "/v1/signaling/requests/{}", 0, &Api::get_request},
    {"POST", "/v1/signaling/respond", kSmallBody, &Api::post_respond},
    {"POST", "/v1/auth/login", kSmallBody, nullptr, &Api::post_login},
    {"POST", "/v1/sessions/redeem", kSmallBody, &Api::post_redeem},
    {"GET", "/v1/sessions/{}", 0, &Api::get_session},
    {"POST", "/v1/sessions/{}/permissions", kSmallBody, &Api::post_permissions},
    {"POST", "/v1/sessions/{}/events", kSmallBody, &Api::post_event},
    {"POST", "/v1/sessions/{}/end", kSmallBody, &Api::post_end},
    {"POST", "/v1/sessions/{}/handshake", kSmallBody, &Api::post_handshake},
    {"GET", "/v1/sessions/{}/handshake", 0, &Api::get_handshake},
    {"POST", "/v1/sessions/{}/envelopes", kEnvelopeBodyLimit, &Api::post_envelope},
    {"GET", "/v1/sessions/{}/envelopes", 0, &Api::get_envelopes},
};

// Matches path against a pattern segment by segment; "{}" takes one non-empty segment.
bool match(std::string_view pattern, std::string_view path, Api::Params& params) {
  // find_route passes the same params for each route it tries, so captures from a pattern that
  // failed halfway must not stay in front of the new ones.
  params.clear();
  while (true) {
    // The search starts at 1 to skip the leading slash. For "/v1/sessions/{}" it finds 3, so the
    // segment is the two characters "v1" and the rest is "/sessions/{}".
    const auto p_end = pattern.find('/', 1);
    const auto s_end = path.find('/', 1);
    // Both sides have to run out in the same round. "/v1/sessions/abc" against
    // "/v1/sessions/{}/end" leaves "/end" over and fails, and so does a path with a trailing
    // slash, which leaves "/".
    if (pattern.empty() || path.empty()) return pattern.empty() && path.empty();
    if (pattern[0] != '/' || path[0] != '/') return false;
    const std::string_view p_seg =
        pattern.substr(1, p_end == std::string_view::npos ? p_end : p_end - 1);
    const std::string_view s_seg =
        path.substr(1, s_end == std::string_view::npos ? s_end : s_end - 1);
    if (p_seg == "{}") {
      // "/v1/sessions//end" stops here, so a handler never gets an empty parameter.
      if (s_seg.empty()) return false;
      params.push_back(s_seg);
    } else if (p_seg != s_seg) {
      return false;
    }
    pattern = p_end == std::string_view::npos ? std::string_view{} : pattern.substr(p_end);
    path = s_end == std::string_view::npos ? std::string_view{} : path.substr(s_end);
  }
}

// Literal routes win over patterns ("/v1/sessions/redeem" before "/v1/sessions/{}").
const Api::Route* find_route(std::string_view method, std::string_view path, Api::Params& params,
                             bool& path_known) {
  path_known = false;
  for (const auto& route : kRoutes) {
    if (match(route.pattern, path, params)) {
      path_known = true;
      // A method mismatch does not end the search, because one pattern can be listed once for each
      // method, as "/v1/sessions/{}/handshake" is for POST and GET. path_known stays true, which
      // lets handle() answer 405 instead of 404.
      if (route.method == method) return &route;
    }
  }
  return nullptr;
}

}  // namespace

Api::Api(const ServerConfig& config, Storage& storage, Clock clock)
    : config_(config),
      storage_(storage),
      clock_(std::move(clock)),
      general_limit_(config.rate_limit),
      login_limit_(config.login_rate_limit),
      login_backoff_(LoginBackoffSettings{config.login_failures_before_wait,
                                          config.login_first_wait, config.login_longest_wait}),
      hashing_(config.login_hash_threads, config.login_hash_queue, "ty-login-hash") {
  // Without grouping, write_batches_ stays null, and stop() and answer_after_changes test for
  // that.
  if (storage_.groups_requests()) write_batches_ = std::make_unique<WriteBatches>(storage_);
}

Api::~Api() {
  // If the owner has already called stop(), both members are stopped a second time here.
  stop();
}

void Api::stop() {
  hashing_.stop();
  if (write_batches_) write_batches_->stop();
}

std::int64_t Api::now_ms() const {
  // The qualified name is needed: a plain now_ms() would find this member again and recurse
  // without end.
  return clock_ ? clock_() : ty::server::now_ms();
}

std::size_t Api::body_limit(std::string_view method, std::string_view path) const {
  Params params;
  bool known = false;
  const Route* route = find_route(method, path, params, known);
  // Enough for a stray body on a path or method that is answered 404 or 405.
  return route ? route->body_limit : kSmallBody;
}

bool Api::allow_upgrade(std::string_view remote_address) {
  // Upgrades draw on the same per-address allowance as the requests in handle().
  return general_limit_.allow(remote_address, std::chrono::steady_clock::now());
}

void Api::handle(const HttpRequest& request, Respond respond) {
  const auto started = std::chrono::steady_clock::now();
  Params params;
  bool known = false;
  // The lookup comes before the rate limit so that a refused request is still logged under its
  // route's pattern.
  const Route* route = find_route(request.method, request.path, params, known);

  // The request line goes to the log once the answer is known, on whichever thread.
  auto logged = [started, method = request.method,
                 pattern = route ? route->pattern : std::string_view("(unknown)"),
                 remote = request.remote_address,
                 respond = std::move(respond)](HttpResponse answer) {
    if (core::log_enabled(core::LogLevel::Debug, "ty_server::http")) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - started);
      // The route's pattern stands for the path: no ids, and never the query.
      core::log_debug("ty_server::http", "request",
                      {{"method", method},
                       {"route", pattern},
                       {"status", answer.status},
                       {"elapsed_us", static_cast<std::int64_t>(elapsed.count())},
                       {"remote", remote}});
    }
    // This has to come last, since the log line above still reads the status of the answer that is
    // moved away here.
    respond(std::move(answer));
  };

  // Unknown paths and wrong methods use up the allowance too, because the limit is checked before
  // they are answered.
  if (!general_limit_.allow(request.remote_address, started)) {
    return logged(refusal(429, "rate_limited"));
  }
  if (route == nullptr) {
    return logged(known ? refusal(405, "method_not_allowed") : refusal(404, "not_found"));
  }
  // Async routes have a null handler, so this test must come first. They are not given params, so
  // their patterns must be literal.
  if (route->async_handler != nullptr)
    return (this->*(route->async_handler))(request, std::move(logged));
  logged(answer_in_scope([&] { return (this->*(route->handler))(request, params); }));
}

HttpResponse Api::answer_in_scope(const std::function<HttpResponse()>& changes) {
  HttpResponse answer;
  try {
    // What the handler changes is committed at once, before the answer goes out: an
    // answer once given survives a crash.
    auto scope = storage_.begin_request();
    // An error and an empty scope are different cases: with an empty scope the handler still runs,
    // and there is nothing to commit afterwards.
    if (!scope) {
      answer = storage_failure("begin request", scope.error());
    } else {
      answer = changes();
      // A request that failed on the server's side leaves nothing half done behind.
      if (*scope && answer.status < 500) {
        // Answers below 500 are committed, refusals included, because a refusal may have claimed a
        // nonce and stored its answer through finish_proof. If the commit fails, the client gets
        // the failure and not the success that was prepared.
        if (auto committed = (*scope)->commit(); !committed) {
          answer = storage_failure("commit request", committed.error());
        }
      }
    }
  } catch (const std::exception& e) {
    // The exception has already left the block that owns the scope, so nothing was committed.
    core::log_error("ty_server::http", "request handler failed", {{"error", e.what()}});
    answer = refusal(500, "internal");
  }
  return answer;
}

void Api::answer_after_changes(std::function<HttpResponse()> changes, Respond respond) {
  if (!write_batches_) return respond(answer_in_scope(changes));
  // Two separate callbacks share this answer: the first fills it in and the second sends it, after
  // this function may have returned.
  auto answer = std::make_shared<HttpResponse>();
  write_batches_->submit(
      [answer, changes = std::move(changes)] {
        // The exception is turned into a 500 here, so the batch gets a plain false for this
        // request instead of an exception.
        try {
          *answer = changes();
        } catch (const std::exception& e) {
          core::log_error("ty_server::http", "request handler failed", {{"error", e.what()}});
          *answer = refusal(500, "internal");
        }
        // A request that failed on the server's side leaves nothing half done behind.
        return answer->status < 500;
      },
      [answer, respond = std::move(respond)](StorageResult<void> committed) {
        // The client hears nothing until the commit's result is known, and a failed commit
        // replaces whatever the handler had prepared.
        if (!committed) *answer = storage_failure("commit request", committed.error());
        respond(std::move(*answer));
      });
}

}  // namespace ty::server
