/*
 * Runs the signalling calls against a plain HTTP server on loopback and checks both ends of each
 * exchange. A test queues an answer with reply, makes the call, then compares the returned value
 * or SignalError and, where it matters, the request the server recorded. One table drives nine
 * calls through the same answers, while the other tests look at single calls: request bodies,
 * headers and paths, signatures, log lines, and input that must be refused before anything is
 * sent. In the last case the request count shows that nothing went out.
 */
#include "ty/session/signal.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "support/api_at.hpp"
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "ty/core/hex.hpp"
#include "ty/testing/log_capture.hpp"
#include "ty/testing/tls_test_server.hpp"

namespace ty::session {
namespace {

using ty::testing::LogCapture;
using ty::testing::TestAction;

const std::string kRequestId = "0123456789abcdef0123456789abcdef";
const std::string kSessionId = "01234567-89ab-4def-8123-456789abcdef";
const std::string kClaim(64, 'c');

// A loopback URL on which nothing listens: every request fails without an answer.
std::string closed_base() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind lets the system choose a free one and getsockname reads back which
  // it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// GoogleTest builds a new fixture for each test, so the server's request count starts at 0 and no
// queued answer carries over from another test.
class SignalCalls : public ::testing::Test {
 protected:
  std::string base() const { return server_->url("", "127.0.0.1"); }
  void reply(int status, std::string body) {
    server_->push(TestAction::respond(status, std::move(body)));
  }
  std::vector<testing::TestRequest> requests() const { return server_->requests(); }
  // Needs at least one recorded request with a JSON body: back() on an empty vector is undefined,
  // and parse throws on other text.
  nlohmann::json last_body() const { return nlohmann::json::parse(requests().back().body); }

  // The time is fixed, but the record also carries a nonce and a signature, so a test that
  // compares a sent body keeps one record and does not sign a second.
  ty::identity::PresenceRecord record() const {
    return ty::identity::sign_presence(identity_, "Masa", "linux", 1700000000000);
  }
  // The result is dereferenced unchecked, so the verb has to be one that new_decision_body
  // accepts; the tests use accept, reject and disconnect.
  SignedDecision decision(std::string_view verb) const {
    return *new_decision_body(identity_, kRequestId, verb);
  }

  std::unique_ptr<testing::TlsTestServer> server_ = testing::TlsTestServer::plain_http();
  ty::identity::DeviceIdentity identity_ = ty::identity::generate_identity();
};

// Every call against the same answers: the kind each gives.
TEST_F(SignalCalls, ServerAnswersToSignalErrorForEveryCall) {
  // Pairs a call with its usual base URL, while run_at can aim the same call at another one, such
  // as the closed port.
  struct Call {
    const char* name;
    std::function<std::optional<SignalError>(const std::string&)> run_at;
    std::optional<SignalError> run() const { return run_at(base_of_test); }
    std::string base_of_test;
  };
  // The calls return different value types; reducing each to an optional error, empty on success,
  // lets one table hold them all.
  auto error_of = [](const auto& result) -> std::optional<SignalError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const std::vector<Call> calls = {
      {"poll_inbox",
       [&](const std::string& b) { return error_of(poll_inbox(testing::api_at(b), record())); },
       base()},
      {"respond_decision",
       [&](const std::string& b) {
         return error_of(
             respond_decision(testing::api_at(b), decision("accept"), ty::protocol::Permissions{}));
       },
       base()},
      {"fetch_session_open",
       [&](const std::string& b) {
         return error_of(fetch_session_open(testing::api_at(b), kSessionId));
       },
       base()},
      {"update_session_permissions",
       [&](const std::string& b) {
         return error_of(update_session_permissions(testing::api_at(b), kSessionId, record(),
                                                    ty::protocol::Permissions{}));
       },
       base()},
      {"operator_login",
       [&](const std::string& b) {
         return error_of(operator_login(testing::api_at(b), "op", "pw"));
       },
       base()},
      {"create_request",
       [&](const std::string& b) {
         return error_of(create_request(testing::api_at(b), "123456789", "Op", std::nullopt));
       },
       base()},
      {"poll_request",
       [&](const std::string& b) {
         return error_of(poll_request(testing::api_at(b), kRequestId, kClaim));
       },
       base()},
      {"redeem_session",
       [&](const std::string& b) {
         return error_of(redeem_session(testing::api_at(b), kRequestId, "t", "ab"));
       },
       base()},
      {"end_session",
       [&](const std::string& b) {
         return error_of(end_session(testing::api_at(b), kSessionId, "ticket"));
       },
       base()},
  };
  struct Answer {
    int status;
    std::string body;
    SignalError kind;
  };
  // A code the client knows decides over the status: 400 with not_found is NotFound, and 401 with
  // locked is RateLimited. Without a code the status decides, as with the empty 409 that means
  // Busy. Codes are matched by case, so Busy with a 503 counts as unknown and ends as Unreachable.
  std::vector<Answer> answers = {
      {400, R"({"code":"not_found"})", SignalError::NotFound},
      {400, R"({"code":"offline"})", SignalError::Offline},
      {400, R"({"code":"busy"})", SignalError::Busy},
      {400, R"({"code":"rejected"})", SignalError::Rejected},
      {400, R"({"code":"expired"})", SignalError::Expired},
      {400, R"({"code":"reused"})", SignalError::Expired},
      {400, R"({"code":"invalid_token"})", SignalError::Expired},
      {400, R"({"code":"forbidden"})", SignalError::Forbidden},
      {400, R"({"code":"unauthorized"})", SignalError::AuthRequired},
      {400, R"({"code":"auth_required"})", SignalError::AuthRequired},
      {400, R"({"code":"rate_limit"})", SignalError::RateLimited},
      {400, R"({"code":"rate_limited"})", SignalError::RateLimited},
      {400, R"({"code":"locked"})", SignalError::RateLimited},
      {400, R"({"code":"teapot"})", SignalError::Unreachable},
      {401, "", SignalError::AuthRequired},
      {403, "", SignalError::Forbidden},
      {404, "", SignalError::NotFound},
      {409, "", SignalError::Busy},
      {429, "<html>", SignalError::RateLimited},
      {500, "", SignalError::Unreachable},
      {503, R"({"code":"Busy"})", SignalError::Unreachable},
      {401, R"({"code":"locked"})", SignalError::RateLimited},
  };
  for (const Call& call : calls) {
    for (const Answer& answer : answers) {
      SCOPED_TRACE(std::string(call.name) + " " + std::to_string(answer.status) + " " +
                   answer.body);
      reply(answer.status, answer.body);
      // A refused login is BadCredentials whatever its code says.
      const SignalError expected =
          std::string_view(call.name) == "operator_login" && answer.status == 401
              ? SignalError::BadCredentials
              : answer.kind;
      EXPECT_EQ(call.run(), expected);
    }
    SCOPED_TRACE(call.name);
    // No answer at all: nothing listens on the port.
    EXPECT_EQ(call.run_at(closed_base()), SignalError::Unreachable);
    // A success answer that cannot be read; the end of a session reads none.
    reply(200, "not json");
    EXPECT_EQ(call.run(), std::string_view(call.name) == "end_session"
                              ? std::nullopt
                              : std::optional(SignalError::Unreachable));
  }
}

TEST_F(SignalCalls, InboxPoll) {
  EXPECT_EQ(poll_inbox(testing::api_at(""), record()).error(), SignalError::Unreachable);
  EXPECT_EQ(server_->request_count(), 0u);

  const auto sent = record();
  reply(200, "{}");
  // Trailing slashes of the base are dropped, otherwise the target would begin with more than one
  // slash.
  EXPECT_EQ(poll_inbox(testing::api_at(base() + "///"), sent).value(), std::nullopt);
  EXPECT_EQ(requests().back().target, "/v1/signaling/inbox");
  EXPECT_EQ(requests().back().body, ty::identity::serialize_presence_record(sent));
  EXPECT_EQ(requests().back().headers.at("content-type"), "application/json");

  reply(200, R"({"request":{"requestId":"r","viewerLabel":"Op","createdUnixMs":7}})");
  EXPECT_EQ(poll_inbox(testing::api_at(base()), sent).value(), (InboxItem{"r", "Op", 7}));

  // No answer, then an answer: the second counts. (A fresh server, so that the
  // reset meets a new connection, which the HTTP client does not retry itself.)
  auto fresh = testing::TlsTestServer::plain_http();
  // The server drops the first connection and answers the second, so a single repeat by poll_inbox
  // is enough.
  fresh->push(TestAction::reset());
  fresh->push(TestAction::respond(
      200, R"({"request":{"requestId":"r2","viewerLabel":"Op","createdUnixMs":8}})"));
  EXPECT_EQ(poll_inbox(testing::api_at(fresh->url("", "127.0.0.1")), sent).value(),
            (InboxItem{"r2", "Op", 8}));
  EXPECT_EQ(fresh->request_count(), 2u);
  EXPECT_EQ(poll_inbox(testing::api_at(closed_base()), sent).error(), SignalError::Unreachable);
  // A 500 is not repeated.
  const std::size_t before = server_->request_count();
  reply(500, "");
  EXPECT_EQ(poll_inbox(testing::api_at(base()), sent).error(), SignalError::Unreachable);
  // The server has spoken, so the failure is final: the count goes up by exactly one, against two
  // attempts after a reset.
  EXPECT_EQ(server_->request_count(), before + 1);
}

TEST_F(SignalCalls, DecisionsAreSignedOverTheirSevenLines) {
  // Verbs are matched by case, so Accept is refused although accept is valid.
  EXPECT_EQ(new_decision_body(identity_, kRequestId, "Accept").error(), "geçersiz karar");
  EXPECT_EQ(new_decision_body(identity_, kRequestId.substr(1), "accept").error(),
            "geçersiz istek kimliği");
  // Both arguments are wrong here, and the verb's message comes back, which fixes the order of the
  // two checks.
  EXPECT_EQ(new_decision_body(identity_, "x", "maybe").error(), "geçersiz karar");

  // Same identity, request and verb twice: the fresh nonce is part of the signed text, so the
  // signatures differ as well.
  const SignedDecision first = decision("accept");
  const SignedDecision second = decision("accept");
  EXPECT_NE(first.nonce_hex, second.nonce_hex);
  EXPECT_NE(first.signature_hex, second.signature_hex);
  for (const SignedDecision* d : {&first, &second}) {
    // Rebuilds the signed text: the tag, display id, public key, request id, verb, decimal time
    // and nonce, joined by newlines with none at the end. Whoever checks the signature has to
    // build the same bytes, so a changed order or an added newline breaks verification.
    const std::string text = "tessary-signal-v1\n" + d->display_id + "\n" + d->public_key_hex +
                             "\n" + kRequestId + "\naccept\n" +
                             core::u128_to_string(d->timestamp_unix_ms) + "\n" + d->nonce_hex;
    EXPECT_TRUE(ty::crypto::ed25519_verify(identity_.verifying_key(), text,
                                           *core::decode_hex(d->signature_hex)));
  }

  ty::protocol::Permissions granted;
  granted.mouse = true;
  granted.chat = true;
  // An empty relayTicket becomes nullopt and absent permissions become the default set, as the
  // expected grant below shows.
  reply(200, R"({"sessionId":"s","relayTicket":"","expiresUnixMs":9})");
  auto grant = respond_decision(testing::api_at(base()), first, granted);
  const std::string body = requests().back().body;
  EXPECT_EQ(body.substr(0, 40),
            "{\"decision\":\"accept\",\"displayId\":\"" + first.display_id.substr(0, 6));
  // Keys come in alphabetical order, and screen is sent as true although only mouse and chat were
  // set here.
  EXPECT_NE(
      body.find(
          "\"permissions\":{\"admin\":false,\"chat\":true,\"clipboard\":false,\"files\":false,"
          "\"keyboard\":false,\"mouse\":true,\"screen\":true},\"publicKeyHex\""),
      std::string::npos);
  // Two layers are opened below: the expected that holds the call's outcome and the optional that
  // says whether a session was granted.
  ASSERT_TRUE(grant.has_value() && grant->has_value());
  EXPECT_EQ(**grant, (SessionGrant{"s", 9, std::nullopt, ty::protocol::Permissions{}}));

  // An answer without a session is a success with no grant, and passing nullopt leaves the
  // permissions field out of the request.
  reply(200, "{}");
  EXPECT_EQ(respond_decision(testing::api_at(base()), decision("reject"), std::nullopt).value(),
            std::nullopt);
  EXPECT_FALSE(last_body().contains("permissions"));
  reply(200, R"({"sessionId":"","relayTicket":"t"})");
  EXPECT_EQ(
      respond_decision(testing::api_at(base()), decision("accept"), ty::protocol::Permissions{})
          .value(),
      std::nullopt);
  // Unlike the empty object above, an empty body is not JSON and so counts as an unreadable
  // answer.
  reply(200, "");
  EXPECT_EQ(respond_decision(testing::api_at(base()), decision("reject"), std::nullopt).error(),
            SignalError::Unreachable);
  // The status alone would mean Busy; the code in the body wins.
  reply(409, R"({"code":"expired"})");
  EXPECT_EQ(respond_decision(testing::api_at(base()), decision("disconnect"), std::nullopt).error(),
            SignalError::Expired);
  reply(200, R"({"sessionId":"s","relayTicket":"rt","permissions":{"files":true}})");
  const auto with_ticket =
      respond_decision(testing::api_at(base()), decision("accept"), ty::protocol::Permissions{});
  EXPECT_EQ(with_ticket.value()->relay_ticket, "rt");
  EXPECT_EQ(with_ticket.value()->permissions,
            (ty::protocol::Permissions{true, false, false, true}));
}

TEST_F(SignalCalls, SessionOpenAndPermissionUpdates) {
  // Open takes both found and session.open to be true. A missing or null session is a normal
  // answer of false, not an error; value() would throw if it were one.
  const std::vector<std::pair<std::string, bool>> answers = {
      {R"({"found":true})", false},
      {R"({"found":true,"session":null})", false},
      {R"({"found":false,"session":{"open":true}})", false},
      {R"({"found":true,"session":{"open":false}})", false},
      {R"({"found":true,"session":{"open":true}})", true},
  };
  for (const auto& [body, open] : answers) {
    reply(200, body);
    EXPECT_EQ(fetch_session_open(testing::api_at(base()), kSessionId).value(), open) << body;
  }
  EXPECT_EQ(requests().back().target, "/v1/sessions/" + kSessionId);
  EXPECT_EQ(requests().back().method, "GET");

  reply(200, R"({"permissions":{"files":true}})");
  // Keyboard is asked for but the answer grants files: the result follows the server, not the
  // request.
  ty::protocol::Permissions asked;
  asked.keyboard = true;
  const auto now = update_session_permissions(testing::api_at(base()), kSessionId, record(), asked);
  EXPECT_EQ(now.value(), (ty::protocol::Permissions{true, false, false, true}));
  EXPECT_EQ(requests().back().target, "/v1/sessions/" + kSessionId + "/permissions");
  const auto body = last_body();
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  // The body is the presence record's fields with permissions added. nlohmann::json keeps object
  // keys sorted, so this list has to be alphabetical.
  EXPECT_EQ(keys, (std::vector<std::string>{"deviceName", "displayId", "nonceHex", "osName",
                                            "permissions", "publicKeyHex", "signatureHex",
                                            "timestampUnixMs"}));
  EXPECT_EQ(body["permissions"]["screen"], true);
  EXPECT_EQ(body["permissions"]["keyboard"], true);
}

TEST_F(SignalCalls, SessionEventsAreFireAndForget) {
  // An empty session id, base URL or action each drops the event before sending, and the count
  // stays 0.
  post_session_event(testing::api_at(base()), "", "file.transfer", "x", "t");
  post_session_event(testing::api_at(""), kSessionId, "file.transfer", "x", "t");
  post_session_event(testing::api_at(base()), kSessionId, "", "x", "t");
  EXPECT_EQ(server_->request_count(), 0u);
  reply(500, "");
  // The call returns nothing, so the 500 goes unseen and is not repeated. An empty detail is still
  // sent, unlike an empty action.
  post_session_event(testing::api_at(base()), kSessionId, "file.transfer", "", "ticket-1");
  ASSERT_EQ(server_->request_count(), 1u);
  EXPECT_EQ(requests().back().target, "/v1/sessions/" + kSessionId + "/events");
  EXPECT_EQ(requests().back().body, R"({"action":"file.transfer","detail":""})");
  // The end's relay ticket vouches for it; without one no header goes.
  EXPECT_EQ(requests().back().headers.at("authorization"), "Bearer ticket-1");
  reply(200, "{}");
  post_session_event(testing::api_at(base()), kSessionId, "file.transfer", "", "");
  EXPECT_FALSE(requests().back().headers.contains("authorization"));
}

TEST_F(SignalCalls, OperatorLogin) {
  EXPECT_EQ(operator_login(testing::api_at(base()), "op", "").error(), SignalError::AuthRequired);
  EXPECT_EQ(operator_login(testing::api_at(base()), "", "pw").error(), SignalError::AuthRequired);
  EXPECT_EQ(server_->request_count(), 0u);

  // A token is taken only at 64 characters; 63 and 65 give AuthRequired, while an answer with no
  // token at all is Unreachable.
  reply(200, R"({"token":")" + std::string(64, 'a') + "\"}");
  EXPECT_EQ(operator_login(testing::api_at(base()), "op", "pw").value(), std::string(64, 'a'));
  EXPECT_EQ(requests().back().body, R"({"password":"pw","username":"op"})");
  for (std::size_t length : {63u, 65u}) {
    reply(200, R"({"token":")" + std::string(length, 'a') + "\"}");
    EXPECT_EQ(operator_login(testing::api_at(base()), "op", "pw").error(),
              SignalError::AuthRequired);
  }
  reply(200, "{}");
  EXPECT_EQ(operator_login(testing::api_at(base()), "op", "pw").error(), SignalError::Unreachable);

  // The logins below use a distinctive password, so that a search of the log for it cannot match
  // by chance.
  LogCapture logs;
  reply(429, R"({"code":"locked"})");
  EXPECT_EQ(operator_login(testing::api_at(base()), "op", "secret-pw").error(),
            SignalError::RateLimited);
  // The same code as before but with 401: for a login this status beats the code, the reverse of
  // the general rule.
  reply(401, R"({"code":"locked"})");
  EXPECT_EQ(operator_login(testing::api_at(base()), "op", "secret-pw").error(),
            SignalError::BadCredentials);
  const std::string security = logs.security();
  EXPECT_NE(security.find("\"operator login rejected\""), std::string::npos);
  EXPECT_NE(security.find("\"code\":429"), std::string::npos);
  EXPECT_NE(security.find("\"failure\":\"RateLimited\""), std::string::npos);
  EXPECT_NE(security.find("operator login rejected: bad credentials"), std::string::npos);
  EXPECT_EQ(security.find("secret-pw"), std::string::npos);
}

TEST_F(SignalCalls, ConnectionRequests) {
  EXPECT_EQ(create_request(testing::api_at(""), "123456789", "Op", std::nullopt).error(),
            SignalError::Unreachable);
  const std::string created =
      R"({"requestId":"r1","claimSecret":")" + kClaim + R"(","remoteDesktopReady":false})";
  // No token and an empty token are the same to create_request: neither the authorization header
  // nor the operatorToken field is sent.
  for (const std::optional<std::string_view> token :
       {std::optional<std::string_view>(), std::optional<std::string_view>("")}) {
    reply(200, created);
    const auto result = create_request(testing::api_at(base()), "123 456 789", "Op", token);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->request_id, "r1");
    EXPECT_EQ(result->claim_secret, kClaim);
    EXPECT_EQ(requests().back().body, R"({"displayId":"123 456 789","viewerLabel":"Op"})");
    EXPECT_FALSE(requests().back().headers.contains("authorization"));
  }
  const std::string token(64, 't');
  reply(200, created);
  ASSERT_TRUE(create_request(testing::api_at(base()), "123456789", "Op", token).has_value());
  EXPECT_EQ(requests().back().headers.at("authorization"), "Bearer " + token);
  EXPECT_EQ(last_body()["operatorToken"], token);

  LogCapture logs;
  // A true remoteDesktopReady does not fail the request; it is ignored with a line in the network
  // log.
  reply(200, R"({"requestId":"r1","claimSecret":")" + kClaim + R"(","remoteDesktopReady":true})");
  EXPECT_TRUE(create_request(testing::api_at(base()), "123456789", "Op", std::nullopt).has_value());
  EXPECT_NE(logs.network().find("signaling server claimed remote desktop; ignored"),
            std::string::npos);
  // Both fields are required: leaving out claimSecret here, or remoteDesktopReady below, makes the
  // answer unreadable.
  reply(200, R"({"requestId":"r1","remoteDesktopReady":false})");
  EXPECT_EQ(create_request(testing::api_at(base()), "123456789", "Op", std::nullopt).error(),
            SignalError::Unreachable);
  reply(200, R"({"requestId":"r1","claimSecret":")" + kClaim + R"("})");
  EXPECT_EQ(create_request(testing::api_at(base()), "123456789", "Op", std::nullopt).error(),
            SignalError::Unreachable);
}

TEST_F(SignalCalls, RequestPollingAndRedemption) {
  reply(200, R"({"found":true,"status":"pending"})");
  EXPECT_EQ(poll_request(testing::api_at(base()), kRequestId, "").value(),
            (RequestPoll{"pending", std::nullopt}));
  EXPECT_EQ(requests().back().target, "/v1/signaling/requests/" + kRequestId);

  // The found field decides first: with false, the status becomes missing and the token is dropped
  // even though the answer carries both.
  reply(200, R"({"found":false,"status":"accepted","sessionToken":"t"})");
  EXPECT_EQ(poll_request(testing::api_at(base()), kRequestId, "a b&c").value(),
            (RequestPoll{"missing", std::nullopt}));
  // The space becomes %20 and the ampersand %26; unescaped, the ampersand would end the claim and
  // start another parameter.
  EXPECT_EQ(requests().back().target, "/v1/signaling/requests/" + kRequestId + "?claim=a%20b%26c");
  reply(200, R"({"found":true,"status":"accepted","sessionToken":""})");
  EXPECT_EQ(poll_request(testing::api_at(base()), kRequestId, kClaim).value(),
            (RequestPoll{"accepted", std::nullopt}));
  reply(200, R"({"found":true,"status":"accepted","sessionToken":"tok"})");
  EXPECT_EQ(poll_request(testing::api_at(base()), kRequestId, kClaim).value(),
            (RequestPoll{"accepted", "tok"}));

  {
    // The claim is part of the request's URL, so a transport error that logged the whole URL would
    // give it away.
    LogCapture logs;
    EXPECT_EQ(poll_request(testing::api_at(closed_base()), kRequestId, kClaim).error(),
              SignalError::Unreachable);
    const std::string network = logs.network();
    EXPECT_NE(network.find("signal transport failed"), std::string::npos);
    EXPECT_EQ(network.find(kClaim), std::string::npos);
  }

  reply(200, R"({"session":{"sessionId":"s","expiresUnixMs":5,"permissions":{"chat":true}}})");
  const auto grant = redeem_session(testing::api_at(base()), kRequestId, "tok", "ab12");
  ty::protocol::Permissions chat;
  chat.screen = chat.chat = true;
  EXPECT_EQ(grant.value(), (SessionGrant{"s", 5, std::nullopt, chat}));
  EXPECT_EQ(requests().back().body,
            R"({"requestId":")" + kRequestId + R"(","token":"tok","viewerPublicHex":"ab12"})");
  // A ticket without a session object is no grant, and unlike a decision, redemption has no valid
  // empty result.
  reply(200, R"({"relayTicket":"t"})");
  EXPECT_EQ(redeem_session(testing::api_at(base()), kRequestId, "tok", "ab").error(),
            SignalError::Unreachable);

  // A 204 has no body, which is fine because end_session reads none on success.
  reply(204, "");
  EXPECT_TRUE(end_session(testing::api_at(base()), kSessionId, "ticket").has_value());
  EXPECT_EQ(requests().back().body, R"({"relayTicket":"ticket"})");
  reply(404, "");
  EXPECT_EQ(end_session(testing::api_at(base()), kSessionId, "ticket").error(),
            SignalError::NotFound);
}

TEST_F(SignalCalls, MalformedIdsFromTheServerNeverReachAPath) {
  // The samples climb out of the path, append a query, are empty, or have a request id's length of
  // 32 but end in a slash. Ids become part of the request path, so each of these must fail before
  // sending.
  for (const std::string& id : {std::string("../../v1/auth/login"), kRequestId + "?claim=x",
                                std::string(), std::string("0123456789abcdef0123456789abcde/")}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(fetch_session_open(testing::api_at(base()), id).error(), SignalError::Unreachable);
    EXPECT_EQ(update_session_permissions(testing::api_at(base()), id, record(),
                                         ty::protocol::Permissions{})
                  .error(),
              SignalError::Unreachable);
    EXPECT_EQ(poll_request(testing::api_at(base()), id, kClaim).error(), SignalError::Unreachable);
    EXPECT_EQ(end_session(testing::api_at(base()), id, "t").error(), SignalError::Unreachable);
    // Returns nothing, so only the request count at the end can show that it sent nothing.
    post_session_event(testing::api_at(base()), id, "file.transfer", "x", "t");
  }
  EXPECT_EQ(server_->request_count(), 0u);
}

}  // namespace
}  // namespace ty::session
