/*
 * Checks the directory client, lookup_device and register_presence, against a local plain-HTTP
 * server. A test queues the server's answers, makes the call, then inspects the recorded request
 * and the returned outcome. Failures come back as an enum value or a short text, and the network
 * log tells apart causes that share one outcome.
 */
#include "ty/session/viewer/directory.hpp"

#include <gtest/gtest.h>

#include "support/api_at.hpp"

#include "ty/testing/log_capture.hpp"
#include "ty/testing/tls_test_server.hpp"

namespace ty::session {
namespace {

using ty::testing::LogCapture;
using ty::testing::TestAction;

class Directory : public ::testing::Test {
 protected:
  std::string base() const { return server_->url("/", "127.0.0.1"); }
  // Answers are queued, so this has to run before the call that is meant to receive them.
  void reply(int status, std::string body) {
    server_->push(TestAction::respond(status, std::move(body)));
  }

  std::unique_ptr<testing::TlsTestServer> server_ = testing::TlsTestServer::plain_http();
  ty::identity::DeviceIdentity identity_ = ty::identity::generate_identity();
};

TEST_F(Directory, NothingIsSentWithoutABaseOrForAMalformedId) {
  // The id is malformed as well, yet the result is NotDispatched: the missing base is decided
  // before the id is looked at.
  EXPECT_EQ(lookup_device(testing::api_at(""), "12"), LookupOutcome::NotDispatched);
  EXPECT_EQ(register_presence(testing::api_at(""),
                              ty::identity::sign_presence(identity_, "n", "linux", 1)),
            "unconfigured");
  // Eight digits, ten digits, and nine digits with a leading zero. Each is answered as NotFound
  // locally, which the request count of zero confirms.
  for (const char* id : {"12345678", "1234567890", "012345678"}) {
    EXPECT_EQ(lookup_device(testing::api_at(base()), id), LookupOutcome::NotFound) << id;
  }
  EXPECT_EQ(server_->request_count(), 0u);
}

TEST_F(Directory, LookupOutcomes) {
  struct Case {
    int status;
    std::string body;
    LookupOutcome outcome;
    const char* logged;
  };
  // found=false wins over online=true. A missing or wrongly typed field counts as Unreachable, not
  // as Offline, and so does a 404 even when its body says not_found. A null log text means that
  // the log is not checked.
  const std::vector<Case> cases = {
      {200, R"({"found":true,"online":true,"extra":1})", LookupOutcome::Online, nullptr},
      {200, R"({"found":true,"online":false})", LookupOutcome::Offline, nullptr},
      {200, R"({"found":false,"online":true})", LookupOutcome::NotFound, nullptr},
      {200, R"({"found":true})", LookupOutcome::Unreachable, "lookup response was not understood"},
      {200, R"({"found":true,"online":"yes"})", LookupOutcome::Unreachable,
       "lookup response was not understood"},
      {404, R"({"code":"not_found"})", LookupOutcome::Unreachable, "lookup request failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // A capture per case keeps a line logged by an earlier case from satisfying this one.
    LogCapture logs;
    reply(c.status, c.body);
    EXPECT_EQ(lookup_device(testing::api_at(base()), "123 456 789"), c.outcome);
    // The ID goes out as typed; the base's trailing slash is dropped.
    EXPECT_EQ(server_->requests().back().target, "/v1/devices/lookup");
    EXPECT_EQ(server_->requests().back().body, R"({"displayId":"123 456 789"})");
    if (c.logged) {
      EXPECT_NE(logs.network().find(c.logged), std::string::npos);
    }
  }
}

TEST_F(Directory, PresenceRegistration) {
  const auto record = ty::identity::sign_presence(identity_, "Masa", "linux", 1700000000000);
  // Status 200 alone decides success, so a body that is not JSON still gives "online". Below, 204
  // gives "rejected" although it is a 2xx status, and 500 gives "unreachable".
  reply(200, "not even json");
  EXPECT_EQ(register_presence(testing::api_at(base()), record), "online");
  const auto body = nlohmann::json::parse(server_->requests().back().body);
  EXPECT_EQ(server_->requests().back().target, "/v1/devices/presence");
  EXPECT_EQ(body["appVersion"], "0.1.0");
  EXPECT_EQ(body["signatureHex"], record.signature_hex);
  EXPECT_EQ(body["timestampUnixMs"], 1700000000000ULL);
  // The first 15 characters run up to the quote that opens the version, which fixes appVersion as
  // the first key and rules out white space before it.
  EXPECT_EQ(server_->requests().back().body.substr(0, 15), R"({"appVersion":")");

  reply(204, "");
  EXPECT_EQ(register_presence(testing::api_at(base()), record), "rejected");
  {
    LogCapture logs;
    reply(500, "");
    EXPECT_EQ(register_presence(testing::api_at(base()), record), "unreachable");
    EXPECT_NE(logs.network().find("presence request failed"), std::string::npos);
  }
  // A first try without an answer is sent once more.
  auto fresh = testing::TlsTestServer::plain_http();
  fresh->push(TestAction::reset());
  fresh->push(TestAction::respond(200, "{}"));
  EXPECT_EQ(register_presence(testing::api_at(fresh->url("", "127.0.0.1")), record), "online");
  EXPECT_EQ(fresh->request_count(), 2u);
}

}  // namespace
}  // namespace ty::session
