/*
 * Pins down the rules for talking to the session API by calling them on fixed strings, with no
 * server involved. A body reader returns an empty result when it refuses a body, which differs
 * from a body that was read and merely lacks an optional field; the body tests probe the border
 * between the two.
 */
#include "ty/session/api.hpp"

#include <gtest/gtest.h>

namespace ty::session {
namespace {

TEST(ApiRules, UrlDropsEveryTrailingSlashOfTheBase) {
  EXPECT_EQ(api_url("https://h:1///", "/v1/x"), "https://h:1/v1/x");
  EXPECT_EQ(api_url("https://h:1", "/v1/x"), "https://h:1/v1/x");
  EXPECT_EQ(api_url("///", "/v1/x"), "/v1/x");
  EXPECT_EQ(signaling_base("", "https://api"), "https://api");
  // Only an empty first argument selects the fallback; a lone space counts as a value and is
  // returned untrimmed.
  EXPECT_EQ(signaling_base(" ", "https://api"), " ");
  EXPECT_EQ(signaling_base("https://sig", "https://api"), "https://sig");
}

TEST(ApiRules, RequestIdRule) {
  const std::string hex32 = "0123456789abcdefABCDEF0123456789";
  EXPECT_TRUE(is_valid_request_id(hex32));
  EXPECT_TRUE(is_valid_request_id("01234567-89ab-cdef-0123-456789abcdef"));
  // 31 and 37 characters break the length rule, while 30 digits plus a two-byte UTF-8 letter make
  // 32 bytes, so only the character check can refuse that one.
  for (const std::string& bad : {hex32.substr(1), hex32 + "01234", hex32.substr(1) + "g",
                                 hex32.substr(1) + " ", hex32.substr(2) + "\xc3\xa7", std::string(),
                                 std::string("../") + hex32, hex32.substr(0, 31) + "?"}) {
    EXPECT_FALSE(is_valid_request_id(bad)) << bad;
  }
}

TEST(ApiRules, QueryValuesArePercentEncoded) {
  EXPECT_EQ(percent_encode_query_value("abcXYZ019-._~"), "abcXYZ019-._~");
  // A space becomes %20 and not a plus sign, and the letter's two UTF-8 bytes are each encoded, in
  // upper-case hex.
  EXPECT_EQ(percent_encode_query_value("a&b=c#d/e?f g%\xc3\xa7"),
            "a%26b%3Dc%23d%2Fe%3Ff%20g%25%C3%A7");
}

TEST(ApiRules, ErrorAnswerToKind) {
  struct Case {
    std::uint16_t status;
    std::string body;
    SignalError kind;
  };
  // A known code in the body, matched in its exact case, wins over the status: 401 with "locked"
  // is RateLimited. Otherwise the status decides, so 404 with "Busy" is NotFound; a status without
  // a kind of its own, such as 418, gives Unreachable.
  const std::vector<Case> cases = {
      {404, R"({"code":"busy"})", SignalError::Busy},
      {404, R"({"code":"Busy"})", SignalError::NotFound},
      {418, R"({"code":"teapot"})", SignalError::Unreachable},
      {429, "not json", SignalError::RateLimited},
      {500, "", SignalError::Unreachable},
      {401, R"({"code":"locked"})", SignalError::RateLimited},
      {403, R"({"code":null})", SignalError::Forbidden},
      {409, R"({"error":"x"})", SignalError::Busy},
      {400, R"({"code":"offline"})", SignalError::Offline},
      {400, R"({"code":"rejected"})", SignalError::Rejected},
      {400, R"({"code":"reused"} x)", SignalError::Unreachable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(signal_error_from_status(c.status, c.body), c.kind) << c.status << " " << c.body;
  }
  EXPECT_EQ(signal_error_name(SignalError::RateLimited), "RateLimited");
}

TEST(AnswerBodies, InboxAndStatusBodies) {
  EXPECT_FALSE(read_inbox_body("{}")->request.has_value());
  EXPECT_FALSE(read_inbox_body(R"({"request":null})")->request.has_value());
  EXPECT_FALSE(read_inbox_body(R"({"request":{"requestId":"x","viewerLabel":"y"}})"));
  const auto item =
      read_inbox_body(R"({"request":{"requestId":"x","viewerLabel":"y","createdUnixMs":5},"z":1})");
  ASSERT_TRUE(item && item->request);
  EXPECT_EQ(*item->request, (InboxItem{"x", "y", 5}));
  // Only a plain non-negative integer is taken; 1e3 is refused although its value is whole.
  for (const char* number : {"-1", "1.5", "1e3", "\"5\""}) {
    EXPECT_FALSE(read_inbox_body(
        std::string(R"({"request":{"requestId":"x","viewerLabel":"y","createdUnixMs":)") + number +
        "}}"))
        << number;
  }

  const auto status = read_status_body(R"({"found":false})");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "");
  EXPECT_FALSE(status->session_token);
  EXPECT_FALSE(read_status_body(R"({"found":true,"found":false})"));
  // remoteDesktopReady is required, whereas a missing claimSecret reads as an empty string.
  EXPECT_FALSE(read_create_body(R"({"requestId":"r","claimSecret":"c"})"));
  EXPECT_EQ(read_create_body(R"({"requestId":"r","remoteDesktopReady":false})")->claim_secret, "");
  EXPECT_FALSE(read_login_body(""));
}

TEST(AnswerBodies, PermissionsAndDecisionBodies) {
  EXPECT_EQ(read_permissions_update_body(R"({"permissions":{}})")->permissions,
            ty::protocol::Permissions{});
  EXPECT_EQ(read_permissions_update_body(R"({"permissions":{"mouse":true}})")->permissions,
            (ty::protocol::Permissions{false, true}));
  EXPECT_FALSE(read_permissions_update_body(R"({"permissions":{"screen":null}})"));
  EXPECT_FALSE(read_permissions_update_body("{}"));

  // An empty object is a valid decision with everything at its default, unlike the permissions
  // update above, which must have its permissions key.
  const auto decision = read_decision_body("{}");
  ASSERT_TRUE(decision);
  EXPECT_FALSE(decision->session_id || decision->relay_ticket);
  EXPECT_EQ(decision->expires_unix_ms, 0);
  EXPECT_EQ(decision->permissions, ty::protocol::Permissions{});
  EXPECT_FALSE(read_decision_body(R"({"sessionId":5})"));

  const auto redeem = read_redeem_body(
      R"({"session":{"sessionId":"s","expiresUnixMs":5,"permissions":{"chat":true}}})");
  ASSERT_TRUE(redeem);
  EXPECT_EQ(redeem->session.session_id, "s");
  EXPECT_TRUE(redeem->session.permissions.chat);
  EXPECT_FALSE(redeem->relay_ticket);
  // The ticket is optional in this body, but the session is not.
  EXPECT_FALSE(read_redeem_body(R"({"relayTicket":"t"})"));

  const auto open = read_session_status_body(R"({"found":true,"session":{"open":true}})");
  ASSERT_TRUE(open);
  ASSERT_TRUE(open->session);
  EXPECT_TRUE(open->session->open);
  EXPECT_FALSE(read_session_status_body(R"({"found":true,"session":{}})"));
}

}  // namespace
}  // namespace ty::session
