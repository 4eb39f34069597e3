// Lifetimes at their boundaries, on the server's clock: the session token a viewer
// redeems, the session it opens, and the envelopes posted to a session that is over.
#include <gtest/gtest.h>

#include "support/api_harness.hpp"

namespace ty::server::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Runs the API against a clock set by hand, so the last valid millisecond of a lifetime and the
// first one past it can be hit without waiting. Tests about time note t0, open a session there and
// then jump to an offset from t0, so the session has to be opened before the jump. The token lives
// a tenth as long as the session, which lets it expire while the session still stands; one test
// turns that relation round. Stored envelopes are read from the storage beneath the API, because
// the API itself refuses once a session is over.
constexpr std::int64_t kTokenTtl = 60'000;
constexpr std::int64_t kSessionTtl = 600'000;

void lifetimes(ServerConfig& c) {
  c.session_token_ttl = milliseconds(kTokenTtl);
  c.session_ttl = milliseconds(kSessionTtl);
  c.proof_window = milliseconds(10 * kSessionTtl);  // decisions made late still pass
}

// The token is passed apart from the session because callers must have polled it earlier, while it
// was still handed out.
HttpResponse redeem(ApiHarness& api, const OpenedSession& session, const std::string& token) {
  return api.post("/v1/sessions/redeem", json{{"requestId", session.request_id},
                                              {"token", token},
                                              {"viewerPublicHex", std::string(64, 'a')}});
}

TEST(Expiry, SessionTokenRedeemsUntilItsLastMillisecond) {
  struct Case {
    std::int64_t after_accept;
    unsigned status;
    const char* code;
  };
  // The lifetime excludes its end: 59,999 ms after opening still redeems, 60,000 ms doesn't. The
  // last case, 600,001 ms, is past the session's end as well and gives the same answer.
  const Case cases[] = {
      {kTokenTtl - 1, 200, ""},
      {kTokenTtl, 410, "expired"},
      {kTokenTtl + 1, 410, "expired"},
      {kSessionTtl + 1, 410, "expired"},
  };
  ApiHarness api(lifetimes);
  const std::int64_t t0 = api.clock().now();
  for (const auto& c : cases) {
    TestDevice device;  // one request per device: a fresh device for each case
    // The previous case left the clock up to 600,001 ms ahead; going back makes each session start
    // at t0.
    api.clock().set(t0);
    const auto session = api.open_session(device, /*redeem=*/false);
    // Fetched now because the poll after the jump comes back empty in the expired cases, leaving
    // nothing to redeem.
    const std::string token = api.poll_token(session);
    ASSERT_FALSE(token.empty());

    api.clock().set(t0 + c.after_accept);
    // The poll hands out the token only while it can still be redeemed.
    EXPECT_EQ(api.poll_token(session).empty(), c.status != 200) << c.after_accept;
    // In the first case the token has been polled twice by now and still redeems, so polling
    // doesn't use it up.
    const HttpResponse answer = redeem(api, session, token);
    EXPECT_EQ(answer.status, c.status) << c.after_accept << ": " << answer.body;
    EXPECT_EQ(code_of(answer), c.code) << c.after_accept;
  }
}

TEST(Expiry, TokenOfASessionThatEndedOrExpiredIsNotRedeemed) {
  ApiHarness api([](ServerConfig& c) {
    lifetimes(c);
    c.session_ttl = milliseconds(kTokenTtl / 2);  // the session ends before its token
  });
  const std::int64_t t0 = api.clock().now();

  TestDevice expiring;
  const auto expired = api.open_session(expiring, /*redeem=*/false);
  const std::string expired_token = api.poll_token(expired);
  // At 30,000 ms the token has another 30,000 ms to run, so the refusal comes from the session's
  // end.
  api.clock().set(t0 + kTokenTtl / 2);
  EXPECT_EQ(code_of(redeem(api, expired, expired_token)), "expired");

  // The device disconnected before the viewer redeemed.
  api.clock().set(t0);
  TestDevice leaving;
  const auto ended = api.open_session(leaving, /*redeem=*/false);
  const std::string ended_token = api.poll_token(ended);
  // Asserted, because a refused disconnect would leave the session open and the redeem below would
  // prove nothing.
  ASSERT_EQ(api.post("/v1/signaling/respond",
                     leaving.decision(ended.request_id, "disconnect", std::nullopt,
                                      static_cast<std::uint64_t>(t0)))
                .status,
            200u);
  // The clock still stands at t0, so neither lifetime has run out: an ended session is reported
  // with the same code as an expired one.
  const HttpResponse answer = redeem(api, ended, ended_token);
  EXPECT_EQ(answer.status, 410u) << answer.body;
  EXPECT_EQ(code_of(answer), "expired");
}

// Just seq varies, so two envelopes with the same number are identical requests.
json envelope(std::uint64_t seq) {
  return {{"seq", seq},
          {"direction", "viewer"},
          {"nonceHex", std::string(24, '1')},
          {"ciphertextHex", std::string(64, 'e')}};
}

TEST(Expiry, EnvelopesStopWithTheSessionAndItsEnvelopesGo) {
  ApiHarness api(lifetimes);
  TestDevice device;
  const std::int64_t t0 = api.clock().now();
  const auto session = api.open_session(device);
  const std::string path = "/v1/sessions/" + session.session_id + "/envelopes";

  const std::string viewer = bearer(session.viewer_ticket);
  // 599,999 ms is the session's last valid millisecond, long after the token's 60,000 ms.
  api.clock().set(t0 + kSessionTtl - 1);
  ASSERT_EQ(api.post(path, envelope(1), viewer).status, 200u);
  const auto held =
      api.storage().inner().list_envelopes(session.session_id, "viewer", 0, 10, 1 << 20);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->size(), 1u);

  api.clock().set(t0 + kSessionTtl);
  // A new envelope, an exact repeat of the stored one and a read are all refused, so the repeat
  // isn't acknowledged as a duplicate. The braces send the three requests in order before the
  // first check.
  for (const HttpResponse& answer :
       {api.post(path, envelope(2), viewer), api.post(path, envelope(1), viewer),
        api.get(path + "?direction=viewer&after=0", viewer)}) {
    EXPECT_EQ(answer.status, 409u) << answer.body;
    EXPECT_EQ(code_of(answer), "expired");
  }
  // Together with the count of 1 above, an empty list shows that the envelope was removed, not
  // merely hidden by the 409.
  const auto left =
      api.storage().inner().list_envelopes(session.session_id, "viewer", 0, 10, 1 << 20);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST(Expiry, EnvelopeAfterEitherEndEndedTheSession) {
  // Either side's ticket can end the session: the first round uses the client's, the second the
  // viewer's.
  for (const bool by_viewer : {false, true}) {
    ApiHarness api(lifetimes);
    TestDevice device;
    const auto session = api.open_session(device);
    const std::string path = "/v1/sessions/" + session.session_id;
    const std::string viewer = bearer(session.viewer_ticket);
    // Stored first, so that the empty list at the end proves removal.
    ASSERT_EQ(api.post(path + "/envelopes", envelope(1), viewer).status, 200u);
    const std::string ticket = by_viewer ? session.viewer_ticket : session.client_ticket;
    ASSERT_EQ(api.post(path + "/end", json{{"relayTicket", ticket}}).status, 200u);

    // The clock hasn't moved, so the refusal is due to the explicit end alone.
    const HttpResponse late = api.post(path + "/envelopes", envelope(2), viewer);
    EXPECT_EQ(late.status, 409u) << by_viewer << ": " << late.body;
    EXPECT_EQ(code_of(late), "expired");
    // Nothing was kept for it, and ending again changes nothing.
    const auto left =
        api.storage().inner().list_envelopes(session.session_id, "viewer", 0, 10, 1 << 20);
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
    EXPECT_EQ(api.post(path + "/end", json{{"relayTicket", ticket}}).status, 200u);
  }
}

}  // namespace
}  // namespace ty::server::testing
