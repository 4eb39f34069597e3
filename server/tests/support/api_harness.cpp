/*
 * Builds the chain a test request runs through and hides its asynchronous answer. The constructor
 * sets the configuration, opens the SQLite storage, wraps it in the probe and gives the probe to
 * the Api. post() and get() fill an HttpRequest and pass it to answer(), which blocks until the
 * handler calls back. open_session() strings such requests together, each using ids or secrets
 * from the answers before it.
 */
#include "support/api_harness.hpp"

#include <future>

#include <gtest/gtest.h>

#include <stdexcept>

#include "sqlite_storage.hpp"

namespace ty::server::testing {

ApiHarness::ApiHarness(const std::function<void(ServerConfig&)>& adjust)
    : clock_(static_cast<std::int64_t>(now_ms())) {
  // These defaults come before `adjust`, so a test can override any of them, and `adjust` comes
  // before the storage is opened, so that a changed db_path still counts.
  config_.db_path = directory_.path() / "server.db";
  config_.allow_requests_without_operator = true;
  config_.rate_limit = RateLimit{1e9, 1e9};
  // Cost 2^10 = 1024, low enough to keep password hashing quick in tests.
  config_.scrypt_log2_n = 10;
  if (adjust) adjust(config_);
  auto opened = open_sqlite_storage(config_.db_path);
  // A constructor has no result to return, so a database that does not open ends the test with an
  // exception.
  if (!opened) throw std::runtime_error("storage: " + opened.error().message);
  sqlite_ = std::move(*opened);
  probe_ = std::make_unique<StorageProbe>(*sqlite_);
  api_ = std::make_unique<Api>(config_, *probe_, [this] { return clock_.now(); });
}

HttpResponse ApiHarness::answer(const HttpRequest& request) {
  // Logins answer from a hashing thread: wait for whichever thread answers.
  std::promise<HttpResponse> answered;
  auto future = answered.get_future();
  // The callback must run exactly once: with no call get() would wait forever, and a second
  // set_value() would throw. Capturing the promise by reference works because this frame waits for
  // the answer.
  api_->handle(request,
               [&answered](HttpResponse response) { answered.set_value(std::move(response)); });
  return future.get();
}

HttpResponse ApiHarness::post(std::string_view path, std::string_view body,
                              std::string_view authorization) {
  HttpRequest request;
  request.method = "POST";
  request.path = std::string(path);
  request.body = std::string(body);
  request.authorization = std::string(authorization);
  request.remote_address = "127.0.0.1";
  return answer(request);
}

HttpResponse ApiHarness::get(std::string_view target, std::string_view authorization) {
  HttpRequest request;
  request.method = "GET";
  request.authorization = std::string(authorization);
  // "/a?x=1" gives path "/a" and query "x=1". Without a '?', find() gives npos, substr(0, npos)
  // keeps the whole target and the query stays empty.
  const auto query = target.find('?');
  request.path = std::string(target.substr(0, query));
  if (query != std::string_view::npos) request.query = std::string(target.substr(query + 1));
  request.remote_address = "127.0.0.1";
  return answer(request);
}

OpenedSession ApiHarness::open_session(const TestDevice& device, bool redeem) {
  OpenedSession opened;
  const auto now = static_cast<std::uint64_t>(clock_.now());
  const HttpResponse present = post("/v1/devices/presence", device.presence(now));
  EXPECT_EQ(present.status, 200u) << present.body;
  const HttpResponse created =
      post("/v1/signaling/requests",
           nlohmann::json{{"displayId", device.display_id()}, {"viewerLabel", "Operator"}});
  EXPECT_EQ(created.status, 200u) << created.body;
  const auto created_json = nlohmann::json::parse(created.body);
  opened.request_id = created_json.value("requestId", "");
  opened.claim_secret = created_json.value("claimSecret", "");

  const HttpResponse accepted =
      post("/v1/signaling/respond",
           device.decision(opened.request_id, "accept", nlohmann::json{{"screen", true}}, now));
  EXPECT_EQ(accepted.status, 200u) << accepted.body;
  opened.accept_answer = nlohmann::json::parse(accepted.body);
  opened.session_id = opened.accept_answer.value("sessionId", "");
  opened.client_ticket = opened.accept_answer.value("relayTicket", "");
  // The viewer ticket is left empty here and the session token is still unspent.
  if (!redeem) return opened;

  const HttpResponse redeemed =
      post("/v1/sessions/redeem", nlohmann::json{{"requestId", opened.request_id},
                                                 {"token", poll_token(opened)},
                                                 {"viewerPublicHex", std::string(64, 'a')}});
  EXPECT_EQ(redeemed.status, 200u) << redeemed.body;
  opened.viewer_ticket = nlohmann::json::parse(redeemed.body).value("relayTicket", "");
  return opened;
}

std::string ApiHarness::poll_token(const OpenedSession& session) {
  const HttpResponse polled =
      get("/v1/signaling/requests/" + session.request_id + "?claim=" + session.claim_secret);
  // With exceptions turned off, a body that is not JSON becomes a discarded value, which
  // is_object() refuses, so the caller gets an empty token and no throw.
  const auto body = nlohmann::json::parse(polled.body, nullptr, false);
  if (!body.is_object() || !body.contains("sessionToken") || !body["sessionToken"].is_string()) {
    return {};
  }
  return body["sessionToken"].get<std::string>();
}

std::string code_of(const HttpResponse& response) {
  const auto body = nlohmann::json::parse(response.body, nullptr, false);
  if (body.is_object() && body.contains("code") && body["code"].is_string()) {
    return body["code"].get<std::string>();
  }
  return {};
}

}  // namespace ty::server::testing
