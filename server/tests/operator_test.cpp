// Operator accounts, login limits and locks, and who may create a connection request.
#include <gtest/gtest.h>

#include "secrets.hpp"
#include "sqlite_storage.hpp"
#include "support/server_harness.hpp"

namespace ty::server::testing {
namespace {

using nlohmann::json;

// Sends logins and connection requests to a ServerHarness and checks the status, error code and
// body that come back. The usual path is to add an operator, announce a device's presence, log in
// for a token and send that token when creating a request for the device. Presence comes first so
// that a refusal can be put down to the token. Limits, token lifetime and hash cost are set
// through the config of each test that depends on them.
json credentials(const std::string& name, const std::string& password) {
  return {{"password", password}, {"username", name}};
}

TEST(Operators, FailuresMakeOnlyThatNameAndAddressWaitAndUnknownNamesAnswerAlike) {
  ServerHarness server([](ServerConfig& c) {
    c.login_failures_before_wait = 3;
    // Leaves room for far more attempts than the test makes, so the 429 below comes from the
    // back-off and not from the rate limit.
    c.login_rate_limit = RateLimit{0.0, 100.0};
  });
  server.add_operator("ayse", "right");

  // A real name with a wrong password and a name that is no account get the same
  // answers, failure after failure, and wait alike.
  for (int i = 0; i < 3; ++i) {
    const Reply real = server.post("/v1/auth/login", credentials("ayse", "wrong"));
    const Reply unknown = server.post("/v1/auth/login", credentials("nobody", "wrong"));
    EXPECT_EQ(real.status, 401) << i;
    EXPECT_EQ(real.code(), "unauthorized");
    EXPECT_EQ(unknown.status, real.status) << i;
    EXPECT_EQ(unknown.body, real.body) << i;
  }
  // With a threshold of 3, the third failure is still answered 401 and the fourth attempt is the
  // first to get 429. The password is right this time, which shows that a waiting name is turned
  // away whatever password it sends.
  const Reply waiting = server.post("/v1/auth/login", credentials("ayse", "right"));
  EXPECT_EQ(waiting.status, 429);
  EXPECT_EQ(waiting.code(), "locked");
  const Reply unknown_waiting = server.post("/v1/auth/login", credentials("nobody", "right"));
  EXPECT_EQ(unknown_waiting.status, waiting.status);
  EXPECT_EQ(unknown_waiting.body, waiting.body);

  // The operator still logs in from another address; that address has its own count.
  EXPECT_EQ(server.post_from("127.0.0.2", "/v1/auth/login", credentials("ayse", "right")).status,
            200);
  EXPECT_EQ(server.post_from("127.0.0.2", "/v1/auth/login", credentials("ayse", "wrong")).status,
            401);
}

TEST(Operators, SuccessResetsTheFailureCount) {
  ServerHarness server([](ServerConfig& c) {
    c.login_failures_before_wait = 2;
    c.login_rate_limit = RateLimit{0.0, 100.0};
  });
  server.add_operator("op", "pw");
  EXPECT_EQ(server.post("/v1/auth/login", credentials("op", "x")).status, 401);
  const std::string token = server.login("op", "pw");
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(server.login("op", "pw"), token);  // every login gets a fresh token
  // With a threshold of 2, this would be the second failure if the good logins had not cleared the
  // first, and the login after it would get 429.
  EXPECT_EQ(server.post("/v1/auth/login", credentials("op", "x")).status, 401);
  EXPECT_EQ(server.post("/v1/auth/login", credentials("op", "pw")).status, 200);
}

TEST(Operators, ChangingThePasswordEndsTheOperatorsTokens) {
  ServerHarness server;
  server.add_operator("op", "old");
  server.add_operator("other", "pw");
  TestDevice device;
  ASSERT_EQ(server.post("/v1/devices/presence", device.presence()).status, 200);
  const std::string before = server.login("op", "old");
  const std::string others = server.login("other", "pw");
  // Adding a name that already exists replaces its password. The server is running meanwhile and
  // has to notice the change for tokens it has already handed out.
  server.add_operator("op", "new");

  const json body = {{"displayId", device.display_id()}, {"viewerLabel", "v"}};
  EXPECT_EQ(server.post("/v1/signaling/requests", body.dump(), "Bearer " + before).code(),
            "unauthorized");
  EXPECT_EQ(server.post("/v1/auth/login", credentials("op", "old")).status, 401);
  // Another operator's token is untouched.
  EXPECT_EQ(server.post("/v1/signaling/requests", body.dump(), "Bearer " + others).status, 200);
}

TEST(Operators, AWeakerStoredHashIsReplacedAtTheNextGoodLogin) {
  ServerHarness server([](ServerConfig& c) { c.scrypt_log2_n = 11; });
  // The account is stored at cost 10 while the server is configured for 11, so its hash counts as
  // weaker.
  ASSERT_TRUE(add_operator(server.config().db_path, "op", "pw", 10));
  // Opens the database anew on each call, so it sees what the server has stored by then. A failed
  // lookup or a missing account gives nullopt, which equals neither 10 nor 11.
  auto hash_cost = [&] {
    auto storage = open_sqlite_storage(server.config().db_path);
    EXPECT_TRUE(storage.has_value());
    auto account = (*storage)->find_operator("op");
    return account && *account ? password_hash_cost((*account)->password_hash) : std::nullopt;
  };
  EXPECT_EQ(server.post("/v1/auth/login", credentials("op", "bad")).status, 401);
  EXPECT_EQ(hash_cost(), 10u);  // a failed login changes nothing
  // A good login is the moment when the right password is at hand to be hashed again; the stored
  // hash alone would not be enough.
  const std::string token = server.login("op", "pw");
  EXPECT_EQ(hash_cost(), 11u);
  // The new hash checks the same password, and the token of that login stays good.
  EXPECT_FALSE(server.login("op", "pw").empty());
  // Replacing the hash must not count as a password change, since that would end the operator's
  // tokens, including the one issued by the login that caused the replacement.
  TestDevice device;
  ASSERT_EQ(server.post("/v1/devices/presence", device.presence()).status, 200);
  EXPECT_EQ(server
                .post("/v1/signaling/requests",
                      json{{"displayId", device.display_id()}, {"viewerLabel", "v"}}.dump(),
                      "Bearer " + token)
                .status,
            200);
}

TEST(Operators, LoginAttemptsAreLimitedPerAddress) {
  ServerHarness server([](ServerConfig& c) { c.login_rate_limit = RateLimit{0.0, 3.0}; });
  server.add_operator("op", "pw");
  // The three allowed attempts are spent on another name. The refusal that follows hits an
  // operator with the right password, so the count belongs to the address, and its code is
  // rate_limited, not locked.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(server.post("/v1/auth/login", credentials("x", "y")).status, 401);
  const Reply limited = server.post("/v1/auth/login", credentials("op", "pw"));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.code(), "rate_limited");
}

TEST(Operators, RequestsNeedAValidOperatorTokenByDefault) {
  ServerHarness server(
      [](ServerConfig& c) { c.operator_token_ttl = std::chrono::milliseconds(0); });
  server.add_operator("op", "pw");
  TestDevice device;
  ASSERT_EQ(server.post("/v1/devices/presence", device.presence()).status, 200);
  const json body = {{"displayId", device.display_id()}, {"viewerLabel", "v"}};

  // Sending no token at all has its own code, auth_required. A token that is unknown or expired,
  // or a header with another scheme, gets unauthorized.
  EXPECT_EQ(server.post("/v1/signaling/requests", body).code(), "auth_required");
  EXPECT_EQ(
      server.post("/v1/signaling/requests", body.dump(), "Bearer " + std::string(64, 'a')).code(),
      "unauthorized");
  EXPECT_EQ(server.post("/v1/signaling/requests", body.dump(), "Basic b3A6cHc=").code(),
            "unauthorized");
  // A token past its lifetime (zero here) is no longer accepted.
  const std::string expired = server.login("op", "pw");
  EXPECT_EQ(server.post("/v1/signaling/requests", body.dump(), "Bearer " + expired).code(),
            "unauthorized");
}

TEST(Operators, HeaderAndBodyTokensMustAgree) {
  ServerHarness server;
  server.add_operator("op", "pw");
  TestDevice device;
  ASSERT_EQ(server.post("/v1/devices/presence", device.presence()).status, 200);
  const std::string token = server.login("op", "pw");
  json body = {{"displayId", device.display_id()}, {"viewerLabel", "v"}, {"operatorToken", token}};
  // The body carries a valid token here, but it does not make up for the wrong one in the header.
  EXPECT_EQ(
      server.post("/v1/signaling/requests", body.dump(), "Bearer " + std::string(64, 'a')).code(),
      "unauthorized");
  EXPECT_EQ(server.post("/v1/signaling/requests", body).status, 200);  // body alone is enough
}

TEST(Operators, AddOperatorChecksItsInput) {
  ServerHarness server;
  // In order: empty, a leading space, a control character, and bytes that are not valid UTF-8. The
  // name accepted further down shows that an inner space and non-ASCII letters are fine.
  for (const char* bad_name : {"", " padded", "tab\there", "\xff\xfe"}) {
    EXPECT_FALSE(add_operator(server.config().db_path, bad_name, "pw", 10)) << bad_name;
  }
  EXPECT_FALSE(add_operator(server.config().db_path, "op", "", 10));
  EXPECT_TRUE(add_operator(server.config().db_path, "Ayşe Yılmaz", "pw", 10));
  EXPECT_EQ(server.post("/v1/auth/login", credentials("Ayşe Yılmaz", "pw")).status, 200);
}

}  // namespace
}  // namespace ty::server::testing
