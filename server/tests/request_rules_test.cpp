// Connection requests: who can be asked, one at a time, and how long things live.
#include <gtest/gtest.h>

#include <thread>

#include "support/server_harness.hpp"

namespace ty::server::testing {
namespace {

using nlohmann::json;

// Passed directly as the harness callback, or called first inside a lambda when a test also
// changes a limit.
void allow_anonymous(ServerConfig& c) {
  c.allow_requests_without_operator = true;
}

// Returns the whole reply without asserting, so callers can check refusals as well as successes.
Reply ask(const ServerHarness& server, const std::string& display_id) {
  return server.post("/v1/signaling/requests",
                     json{{"displayId", display_id}, {"viewerLabel", "v"}});
}

// Presence is posted first because a device the server has not seen is answered with not_found
// instead of busy.
TEST(RequestRules, OnePendingRequestPerDeviceAndNoneDuringASession) {
  ServerHarness server(allow_anonymous);
  TestDevice device;
  ASSERT_EQ(server.post("/v1/devices/presence", device.presence()).status, 200);
  const Reply first = ask(server, device.display_id());
  ASSERT_EQ(first.status, 200);
  const Reply second = ask(server, device.display_id());
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.code(), "busy");

  // Accepting turns the pending request into a session, so the second busy below has a different
  // cause from the first.
  const std::string id = first.json()["requestId"];
  ASSERT_EQ(server.post("/v1/signaling/respond", device.decision(id, "accept")).status, 200);
  EXPECT_EQ(ask(server, device.display_id()).code(), "busy");
}

TEST(RequestRules, UnknownMalformedAndOfflineDevices) {
  ServerHarness server([](ServerConfig& c) {
    allow_anonymous(c);
    // Negative, so even a device seen zero milliseconds ago falls outside the window.
    c.online_window = std::chrono::milliseconds(-1);  // nobody stays online
  });
  TestDevice device;
  // This must run before presence is posted: the same ID gives not_found now and offline
  // afterwards.
  EXPECT_EQ(ask(server, device.display_id()).code(), "not_found");
  // Eight digits, then nine with a leading zero: both get the same code as an unknown ID.
  EXPECT_EQ(ask(server, "12345678").code(), "not_found");
  EXPECT_EQ(ask(server, "012345678").code(), "not_found");
  ASSERT_EQ(server.post("/v1/devices/presence", device.presence()).status, 200);
  EXPECT_EQ(ask(server, device.display_id()).code(), "offline");
  EXPECT_EQ(server.post("/v1/devices/lookup", json{{"displayId", device.display_id()}}).json(),
            (json{{"found", true}, {"online", false}}));
}

TEST(RequestRules, PendingRequestsExpire) {
  ServerHarness server([](ServerConfig& c) {
    allow_anonymous(c);
    // With no lifetime at all, the request is created normally but has run out by the next call,
    // so the test needs no sleep.
    c.request_ttl = std::chrono::milliseconds(0);
  });
  TestDevice device;
  ASSERT_EQ(server.post("/v1/devices/presence", device.presence()).status, 200);
  const Reply created = ask(server, device.display_id());
  ASSERT_EQ(created.status, 200);
  const std::string id = created.json()["requestId"];

  EXPECT_EQ(server.post("/v1/signaling/inbox", device.presence()).json(),
            (json{{"request", nullptr}}));
  // The claim secret from the creation reply is still accepted after expiry, and the poll reports
  // the state.
  EXPECT_EQ(server
                .get("/v1/signaling/requests/" + id +
                     "?claim=" + created.json()["claimSecret"].get<std::string>())
                .json()["status"],
            "expired");
  EXPECT_EQ(server.post("/v1/signaling/respond", device.decision(id, "accept")).code(), "expired");
  // An expired request does not keep the device busy.
  EXPECT_EQ(ask(server, device.display_id()).status, 200);
}

TEST(RequestRules, SessionTokensExpireUnredeemed) {
  ServerHarness server([](ServerConfig& c) {
    allow_anonymous(c);
    c.session_token_ttl = std::chrono::milliseconds(0);
  });
  TestDevice device;
  // The token is left unspent, so the null in the poll below comes from expiry and not from use.
  const auto opened = open_session(server, device, "", json{{"screen", true}}, /*redeem=*/false);
  const Reply polled =
      server.get("/v1/signaling/requests/" + opened.request_id + "?claim=" + opened.claim_secret);
  EXPECT_EQ(polled.json(),
            (json{{"found", true}, {"status", "accepted"}, {"sessionToken", nullptr}}));
}

TEST(RequestRules, SessionsExpire) {
  ServerHarness server([](ServerConfig& c) {
    allow_anonymous(c);
    c.session_ttl = std::chrono::milliseconds(0);
  });
  TestDevice device;
  const auto opened = open_session(server, device, "", json{{"screen", true}}, /*redeem=*/false);
  // Stops here on an empty ID, which would otherwise turn the next path into "/v1/sessions/".
  ASSERT_FALSE(opened.session_id.empty());
  EXPECT_EQ(server.get("/v1/sessions/" + opened.session_id).json()["session"]["open"], false);
  // An expired session leaves the device free for the next operator.
  EXPECT_EQ(ask(server, device.display_id()).status, 200);
}

TEST(RequestRules, RedeemRefusals) {
  ServerHarness server(allow_anonymous);
  TestDevice device;
  const auto opened = open_session(server, device, "", json{{"screen", true}}, /*redeem=*/false);
  const auto redeem = [&](const std::string& token, const std::string& key) {
    return server.post(
        "/v1/sessions/redeem",
        json{{"requestId", opened.request_id}, {"token", token}, {"viewerPublicHex", key}});
  };
  // The key has the accepted shape, so the refusal is about the token, which was never issued.
  EXPECT_EQ(redeem(std::string(64, '0'), std::string(64, 'a')).code(), "invalid_token");
  EXPECT_EQ(redeem(std::string(64, '0'), "not a key").status, 400);

  // A pending request has no token to redeem yet.
  TestDevice other;
  // A second device is needed because the first is already in a session and would answer busy.
  ASSERT_EQ(server.post("/v1/devices/presence", other.presence()).status, 200);
  const Reply pending = ask(server, other.display_id());
  EXPECT_EQ(server
                .post("/v1/sessions/redeem", json{{"requestId", pending.json()["requestId"]},
                                                  {"token", std::string(64, '0')},
                                                  {"viewerPublicHex", std::string(64, 'a')}})
                .code(),
            "invalid_token");
}

TEST(RequestRules, ConcurrentRedemptionsSpendTheTokenOnce) {
  ServerHarness server([](ServerConfig& c) {
    allow_anonymous(c);
    c.worker_threads = 4;
  });
  TestDevice device;
  const auto opened = open_session(server, device, "", json{{"screen", true}}, /*redeem=*/false);
  // The token is fetched once, before any thread starts, so all eight requests carry the same one.
  const Reply polled =
      server.get("/v1/signaling/requests/" + opened.request_id + "?claim=" + opened.claim_secret);
  const json redeem = {{"requestId", opened.request_id},
                       {"token", polled.json()["sessionToken"]},
                       {"viewerPublicHex", std::string(64, 'a')}};
  // Sized up front so the elements never move; each thread writes only its own slot and needs no
  // lock.
  std::vector<Reply> replies(8);
  std::vector<std::thread> threads;
  for (auto& reply : replies) {
    // Capturing the loop reference binds to the vector element itself, so it stays valid after the
    // iteration ends.
    threads.emplace_back([&] { reply = server.post("/v1/sessions/redeem", redeem); });
  }
  // Joining first makes every reply complete before it is read.
  for (auto& t : threads) t.join();
  int redeemed = 0;
  for (const auto& reply : replies) {
    if (reply.status == 200) {
      ++redeemed;
    } else {
      EXPECT_EQ(reply.code(), "reused") << reply.body;
    }
  }
  // With eight attempts, one gets 200 and the other seven must each say reused.
  EXPECT_EQ(redeemed, 1);
}

}  // namespace
}  // namespace ty::server::testing
