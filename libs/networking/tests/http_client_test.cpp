// The HTTP client against a loopback test server with a CA made for the run.
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ty/networking/http_client.hpp"
#include "ty/networking/loopback.hpp"
#include "ty/testing/log_capture.hpp"
#include "ty/testing/tls_test_ca.hpp"
#include "ty/testing/tls_test_server.hpp"

namespace ty::networking {
namespace {

using ty::testing::LogCapture;
using ty::testing::TestAction;
using ty::testing::TestReply;
using ty::testing::TlsTestServer;

// Gives each test a TLS server whose certificate comes from a fresh CA, and a client configuration
// that trusts this CA through the environment variable. Tests script the server with push, send
// requests, then read back what the server recorded.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() : server_(ca_.issue_server_certificate()) {
    // Each test case runs in a process of its own; the variable is the way
    // a user names the extra CA.
    ::setenv("TY_TLS_CERT", ca_.certificate_path().c_str(), 1);
    // The variable must be set before this line, because from_process reads it and the certificate
    // file is loaded right here; later changes to it do not reach tls_.
    tls_ = build_tls_client_config(LocalCaSources::from_process());
  }
  ~HttpClientTest() override { ::unsetenv("TY_TLS_CERT"); }

  HttpClient client(HttpClientSettings settings = {}) const { return HttpClient(tls_, settings); }

  // Must stay declared before server_, whose initializer asks this CA for a certificate; members
  // are built in declaration order.
  ty::testing::TestCertificateAuthority ca_;
  TlsTestServer server_;
  std::shared_ptr<const TlsConfig> tls_;
};

TEST_F(HttpClientTest, HttpsRoundTripTrustsCaNamedByEnvironment) {
  // Checks the setup first: if the CA file had not been found, the requests below would fail for
  // want of trust, which would be harder to read.
  ASSERT_EQ(tls_->extra_anchors().size(), 1u);
  HttpClient http(tls_);
  server_.push(TestAction::respond(201, R"({"ok":true})"));

  auto posted = http.post_json(server_.url("/v1/signaling/requests"), R"({"a":"b"})", "t0ken");
  ASSERT_TRUE(posted) << posted.error().message;
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->body, R"({"ok":true})");

  // Only one reply was queued and the POST used it, so this request gets the server's default
  // answer with the body "{}".
  auto fetched = http.get(server_.url("/v1/sessions/abc?x=1", "127.0.0.1"));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->body, "{}");

  // A token that would break the header line is never sent.
  auto injected = http.get(server_.url("/"), "t0ken\r\nX-Other: 1");
  ASSERT_FALSE(injected);
  EXPECT_TRUE(injected.error().is_transport());

  const auto requests = server_.requests();
  // Three calls were made but two requests arrived, which shows that the one with the line break
  // in its token stopped inside the client.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/signaling/requests");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer t0ken");
  EXPECT_EQ(requests[0].body, R"({"a":"b"})");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/v1/sessions/abc?x=1");
  // A call without a token sends no authorization header at all, and a GET has no body to
  // describe.
  EXPECT_FALSE(requests[1].headers.contains("authorization"));
  EXPECT_FALSE(requests[1].headers.contains("content-type"));
}

// Trust belongs to the TlsConfig a client was built from, not to the process. Each client reaches
// its own server and fails on the other one, in both directions.
TEST_F(HttpClientTest, TwoClientsInOneProcessEachTrustOnlyTheirOwnCa) {
  // A second server under a CA of its own, reached through a second client
  // built from that CA's file alone.
  ty::testing::TestCertificateAuthority other_ca("Other CA");
  TlsTestServer other(other_ca.issue_server_certificate());
  // The braces fill the environment value and leave the working directory empty. The environment
  // value is tried first, so this file is found without touching the real variable or the fallback
  // paths.
  auto other_file = load_local_ca({other_ca.certificate_path().string(), {}});
  ASSERT_TRUE(other_file);
  const HttpAccess first = make_http_access(tls_);
  const HttpAccess second = make_http_access(std::make_shared<const TlsConfig>(*other_file));

  server_.push(TestAction::respond(200, "{}"));
  other.push(TestAction::respond(200, "{}"));
  auto own = post_json_with_retry(*first.client, server_.url("/v1/devices/presence"), "{}");
  ASSERT_TRUE(own) << own.error().message;
  auto other_own = second.client->get(other.url("/ping"));
  ASSERT_TRUE(other_own) << other_own.error().message;

  // The first client never saw the other CA, so the handshake fails and the caller gets a
  // transport failure, not a status.
  auto crossed = first.client->get(other.url("/ping"));
  ASSERT_FALSE(crossed);
  EXPECT_TRUE(crossed.error().is_transport());
  auto crossed_back = second.client->get(server_.url("/ping"));
  ASSERT_FALSE(crossed_back);
  EXPECT_TRUE(crossed_back.error().is_transport());
  // One request each, from the calls to the client's own server; the crossed calls delivered
  // nothing.
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(other.request_count(), 1u);
}

// Sequential requests must share one connection, and one client must serve many threads at once
// without failures.
TEST_F(HttpClientTest, ConnectionsAreReusedAcrossRequestsAndThreads) {
  HttpClient http(tls_);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(http.get(server_.url("/ping")));
  EXPECT_EQ(server_.connection_count(), 1u);

  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  // Each thread writes only its own element, so the counters need no lock.
  std::vector<int> failures(kThreads, 0);
  {
    // The closing brace of this block joins the threads, so the counters and the server's totals
    // are final when they are read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          if (!http.post_json(server_.url("/load"), "{}")) ++failures[t];
        }
      });
    }
  }
  for (int f : failures) EXPECT_EQ(f, 0);
  // 3 sequential requests plus 8 threads with 10 each make 83.
  EXPECT_EQ(server_.request_count(), 3u + kThreads * kEach);
  // At most one idle connection per host is kept, so parallel requests may
  // open more, but not one per request.
  EXPECT_LT(server_.connection_count(), server_.request_count());
}

// Covers the ways verification can fail: the name, the issuer, and a CA that was not supplied.
// Each must end before any request is sent.
TEST_F(HttpClientTest, ServerThatCannotBeVerifiedIsRefused) {
  ty::testing::TestCertificateAuthority stranger("Stranger CA");
  // The trusted CA signs this certificate, so the chain is good and only the host name is wrong.
  TlsTestServer wrong_name(ca_.issue_server_certificate({"other.test"}, {}, "other"));
  TlsTestServer untrusted(stranger.issue_server_certificate());
  HttpClient http(tls_);
  // The default constructor does not look at TY_TLS_CERT, so this client lacks the test CA
  // although the variable is set.
  HttpClient roots_only(std::make_shared<const TlsConfig>());

  struct Case {
    const char* name;
    const HttpClient& client;
    std::string url;
  };
  // The cases hold references to the clients, which therefore have to outlive this array.
  const Case cases[] = {
      {"certificate for another host name", http, wrong_name.url("/")},
      {"chain from an unknown CA", http, untrusted.url("/")},
      {"test CA not given", roots_only, server_.url("/")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.client.get(c.url);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is_transport());
  }
  // The counts are unsigned, so a sum of zero means that no server received a request.
  EXPECT_EQ(wrong_name.request_count() + untrusted.request_count() + server_.request_count(), 0u);
}

TEST_F(HttpClientTest, SystemRootsAreTrustedWithoutAnyExtraCa) {
  // Point the system bundle at the test CA, so that a server "with a public
  // certificate" can be played on loopback.
  ::setenv("SSL_CERT_FILE", ca_.certificate_path().c_str(), 1);
  // The bundle is read while the object is built, so SSL_CERT_FILE is needed for this line only
  // and can be unset before the request.
  auto system_only = std::make_shared<const TlsConfig>();
  ::unsetenv("SSL_CERT_FILE");
  // Extra anchors list only certificates from a local CA file; system roots are not among them,
  // even when they come from the test CA.
  EXPECT_TRUE(system_only->extra_anchors().empty());

  auto result = HttpClient(system_only).get(server_.url("/"));
  EXPECT_TRUE(result) << result.error().message;
}

// A reset leaves the caller without an answer, so the POST is sent once more. Any HTTP status is
// an answer, even 500 or 429, and ends the call after one request.
TEST_F(HttpClientTest, PostJsonWithRetryRepeatsOnlyAfterTransportFailure) {
  struct Case {
    const char* name;
    std::vector<TestAction> script;
    std::optional<int> status;  // nothing: a transport failure
    std::size_t requests;
  };
  // In "reset twice" the queued 200 is never fetched: the second reset is final, so the count
  // stays at 2 and no status is expected.
  const Case cases[] = {
      {"reset, then answer", {TestAction::reset(), TestAction::respond(200)}, 200, 2},
      {"reset twice", {TestAction::reset(), TestAction::reset(), TestAction::respond(200)}, {}, 2},
      {"500", {TestAction::respond(500, "boom")}, 500, 1},
      {"404", {TestAction::respond(404)}, 404, 1},
      {"429", {TestAction::respond(429)}, 429, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server per case keeps unused actions and request counts from leaking into the next one.
    TlsTestServer server(ca_.issue_server_certificate());
    for (const auto& action : c.script) server.push(action);
    HttpClient http(tls_);

    auto result = post_json_with_retry(http, server.url("/v1/signaling/inbox"), R"({"n":1})");
    EXPECT_EQ(server.request_count(), c.requests);
    // Three outcomes: no status means a transport failure, a status below 400 is a result, and 400
    // or above is an error that carries the response.
    if (!c.status) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().is_transport());
    } else if (*c.status < 400) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->status, *c.status);
    } else {
      ASSERT_FALSE(result);
      ASSERT_TRUE(result.error().is_status());
      EXPECT_EQ(result.error().response.status, *c.status);
    }
    // The repeated request must carry the same body as the first.
    for (const auto& request : server.requests()) EXPECT_EQ(request.body, R"({"n":1})");
  }
  // The body of an error answer reaches the caller.
  TlsTestServer server(ca_.issue_server_certificate());
  server.push(TestAction::respond(409, R"({"code":"busy"})"));
  auto conflict = HttpClient(tls_).get(server.url("/"));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().response.body, R"({"code":"busy"})");
}

TEST_F(HttpClientTest, PlainHttpOnlyToLoopbackHosts) {
  auto plain = TlsTestServer::plain_http();
  HttpClient http(tls_);
  // "LocalHost" checks that the host comparison ignores case.
  for (const char* host : {"127.0.0.1", "localhost", "LocalHost"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(http.get(plain->url("/", host)));
  }

  LogCapture logs;
  // Each URL breaks the policy in its own way: hosts that are not loopback, a name that merely
  // starts with "127.", a scheme other than http or https, and texts without an explicit http or
  // https scheme. The first also carries a secret in its query for the log check below.
  for (const char* url : {"http://example.com/v1/x?claim=s3cret", "http://10.0.0.1:8080/",
                          "http://[::2]/", "http://127.example.com/", "ftp://localhost/",
                          "///v1/signaling/inbox", "localhost:8443/v1"}) {
    SCOPED_TRACE(url);
    auto result = http.post_json(url, "{}");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is_transport());
  }
  const std::string lines = logs.all();
  // The refused URL must be logged so that a user can find it, but without its query.
  EXPECT_NE(lines.find("request refused"), std::string::npos);
  EXPECT_NE(lines.find("http://example.com/v1/x"), std::string::npos);
  EXPECT_EQ(lines.find("s3cret"), std::string::npos);

  // Other loopback addresses are allowed: these fail only because nothing
  // listens there.
  LogCapture loopback_logs;
  for (const char* url : {"http://[::1]:1/", "http://127.3.4.5:1/"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(http.get(url));
  }
  // These calls fail as well, so the missing log line is what tells a failed connection from a
  // policy refusal.
  EXPECT_EQ(loopback_logs.all().find("request refused"), std::string::npos);
}

// The queued replies are used in order, so a single call walks through 302, 307 and 200 and leaves
// three recorded requests.
TEST_F(HttpClientTest, RedirectsAreFollowedWithoutCredentials) {
  HttpClient http(tls_);
  server_.push({TestAction::Kind::Reply, TestReply{302, "", {{"Location", "/found"}}}});
  server_.push({TestAction::Kind::Reply, TestReply{307, "", {{"Location", "/kept"}}}});
  server_.push(TestAction::respond(200, "done"));

  auto result = http.post_json(server_.url("/start"), R"({"a":1})", "t0ken");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->body, "done");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer t0ken");
  // 302 turns the POST into a GET; 307 keeps the method.
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/found");
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[2].target, "/kept");
  // The token goes to the first URL only, even though the redirects stay on the same server.
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_FALSE(requests[i].headers.contains("authorization"));
  }

  // A 308 keeps both method and body, so the target must receive the original POST again.
  server_.push({TestAction::Kind::Reply, TestReply{308, "", {{"Location", "/again"}}}});
  server_.push(TestAction::respond(200));
  ASSERT_TRUE(http.post_json(server_.url("/start"), R"({"b":2})"));
  EXPECT_EQ(server_.requests().back().method, "POST");
  EXPECT_EQ(server_.requests().back().body, R"({"b":2})");

  // Neither a plain URL to another host nor a sixth redirect is followed.
  server_.push(
      {TestAction::Kind::Reply, TestReply{302, "", {{"Location", "http://example.com/"}}}});
  // The server is trusted, but its redirect leads to plain http on a host that is not loopback.
  EXPECT_FALSE(http.get(server_.url("/leave")));
  // As the default reply this redirect repeats without end, so only the client's own limit can
  // stop the loop.
  server_.set_default(TestReply{302, "", {{"Location", "/loop"}}});
  // The server already counted the requests above, so the loop is measured as a difference.
  const auto before = server_.request_count();
  auto looping = http.get(server_.url("/loop"));
  ASSERT_FALSE(looping);
  EXPECT_TRUE(looping.error().is_transport());
  // The first request plus five followed redirects make 6; the sixth redirect ends the call as a
  // transport failure.
  EXPECT_EQ(server_.request_count() - before, 6u);
}

TEST_F(HttpClientTest, SilentServerEndsInTransportFailureWithoutLeakingQuery) {
  server_.set_default({});
  // Two hangs are queued because the timeout counts as a transport failure and the retry sends a
  // second request.
  server_.push(TestAction::hang());
  server_.push(TestAction::hang());
  // A short timeout keeps the two silent attempts from holding up the test run.
  HttpClient http(tls_, HttpClientSettings{.read_timeout = std::chrono::seconds(1)});
  LogCapture logs;

  auto result = post_json_with_retry(http, server_.url("/v1/x?claim=s3cret"), "{}");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_transport());
  EXPECT_EQ(server_.request_count(), 2u);
  // The URL could surface in the error message or in the log, so both are searched for the secret.
  EXPECT_EQ(result.error().message.find("s3cret"), std::string::npos);
  EXPECT_EQ(logs.all().find("s3cret"), std::string::npos);
}

TEST(LoopbackHost, OnlyTheLocalMachine) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"[::1]", true},
      {"::1", true},
      {"localhost.", false},
      {"localhost.evil", false},
      {"127.0.0.1.nip.io", false},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"::2", false},
      {"::ffff:127.0.0.1", false},
      {"", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

TEST(RedactUrl, DropsQueryFragmentAndUserInfo) {
  // An "@" inside the path is not user info and stays. A text without "://" loses only what
  // follows the "?", and the path word "redeem" is not replaced by a fingerprint.
  const std::pair<const char*, const char*> cases[] = {
      {"https://h:1/p?claim=x#f", "https://h:1/p"},
      {"https://user:pw@h/p?q", "https://h/p"},
      {"https://h/p@x", "https://h/p@x"},
      {"no url at all?x", "no url at all"},
      // A session id goes as its fingerprint: SHA-256 of "abc" starts ba7816bf8f01.
      {"https://h/v1/sessions/abc/envelopes?direction=viewer",
       "https://h/v1/sessions/~ba7816bf8f01/envelopes"},
      {"https://h/v1/sessions/abc", "https://h/v1/sessions/~ba7816bf8f01"},
      {"https://h/v1/sessions/redeem", "https://h/v1/sessions/redeem"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(redact_url(url), expected) << url;
}

}  // namespace
}  // namespace ty::networking
