// Operator accounts, login limits and locks, and who may create a connection request.
#include <gtest/gtest.h>

#include "support/server_harness.hpp"

namespace ty::server::testing {
namespace {

using nlohmann::json;

json credentials(const std::string& name, const std::string& password) {
  return {{"password", password}, {"username", name}};
}

TEST(Operators, RepeatedFailuresLockTheAccount) {
  ServerHarness server([](ServerConfig& c) {
    c.login_failures_before_lock = 3;
    c.login_rate_limit = RateLimit{0.0, 100.0};
  });
  server.add_operator("ayse", "right");

  EXPECT_EQ(server.post("/v1/auth/login", credentials("nobody", "right")).status, 401);
  for (int i = 0; i < 3; ++i) {
    const Reply reply = server.post("/v1/auth/login", credentials("ayse", "wrong"));
    EXPECT_EQ(reply.status, 401) << i;
    EXPECT_EQ(reply.code(), "unauthorized");
  }
  // Locked: even the right password is refused for now.
  const Reply locked = server.post("/v1/auth/login", credentials("ayse", "right"));
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.code(), "locked");

  // Setting the password again unlocks the account.
  server.add_operator("ayse", "new");
  EXPECT_EQ(server.post("/v1/auth/login", credentials("ayse", "new")).status, 200);
}

TEST(Operators, SuccessResetsTheFailureCount) {
  ServerHarness server([](ServerConfig& c) {
    c.login_failures_before_lock = 2;
    c.login_rate_limit = RateLimit{0.0, 100.0};
  });
  server.add_operator("op", "pw");
  EXPECT_EQ(server.post("/v1/auth/login", credentials("op", "x")).status, 401);
  const std::string token = server.login("op", "pw");
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(server.login("op", "pw"), token);  // every login gets a fresh token
  EXPECT_EQ(server.post("/v1/auth/login", credentials("op", "x")).status, 401);
  EXPECT_EQ(server.post("/v1/auth/login", credentials("op", "pw")).status, 200);
}

TEST(Operators, LoginAttemptsAreLimitedPerAddress) {
  ServerHarness server([](ServerConfig& c) { c.login_rate_limit = RateLimit{0.0, 3.0}; });
  server.add_operator("op", "pw");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(server.post("/v1/auth/login", credentials("x", "y")).status, 401);
  const Reply limited = server.post("/v1/auth/login", credentials("op", "pw"));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.code(), "rate_limited");
}

TEST(Operators, RequestsNeedAValidOperatorTokenByDefault) {
  ServerHarness server([](ServerConfig& c) { c.operator_token_ttl = std::chrono::milliseconds(0); });
  server.add_operator("op", "pw");
  TestDevice device;
  ASSERT_EQ(server.post("/v1/devices/presence", device.presence()).status, 200);
  const json body = {{"displayId", device.display_id()}, {"viewerLabel", "v"}};

  EXPECT_EQ(server.post("/v1/signaling/requests", body).code(), "auth_required");
  EXPECT_EQ(server.post("/v1/signaling/requests", body.dump(), "Bearer " + std::string(64, 'a')).code(),
            "unauthorized");
  EXPECT_EQ(server.post("/v1/signaling/requests", body.dump(), "Basic b3A6cHc=").code(), "unauthorized");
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
  EXPECT_EQ(server.post("/v1/signaling/requests", body.dump(), "Bearer " + std::string(64, 'a')).code(),
            "unauthorized");
  EXPECT_EQ(server.post("/v1/signaling/requests", body).status, 200);  // body alone is enough
}

TEST(Operators, AddOperatorChecksItsInput) {
  ServerHarness server;
  for (const char* bad_name : {"", " padded", "tab\there", "\xff\xfe"}) {
    EXPECT_FALSE(add_operator(server.config().db_path, bad_name, "pw", 10)) << bad_name;
  }
  EXPECT_FALSE(add_operator(server.config().db_path, "op", "", 10));
  EXPECT_TRUE(add_operator(server.config().db_path, "Ayşe Yılmaz", "pw", 10));
  EXPECT_EQ(server.post("/v1/auth/login", credentials("Ayşe Yılmaz", "pw")).status, 200);
}

}  // namespace
}  // namespace ty::server::testing
