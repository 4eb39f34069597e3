// A storage that fails: every endpoint answers 500 "internal" without the fault's text,
// and a failed step leaves nothing half done that blocks the next try.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/api_harness.hpp"

namespace ty::server::testing {
namespace {

using nlohmann::json;

// Makes the state the request needs with the storage healthy, calls `arm` to make the
// operation under test fail, then sends the request.
using FaultRequest =
    std::function<HttpResponse(ApiHarness&, const TestDevice&, const std::function<void()>& arm)>;

// Ties one storage operation to a request that must reach it. If the request never calls the
// operation, the armed fault has no effect and the test sees some other status than 500.
struct FaultCase {
  // Must be spelled as the probe spells it, since fail() accepts any text and an unknown name
  // makes nothing fail.
  std::string_view operation;
  FaultRequest request;
};

// Serves three cases, as one presence post is expected to pass through bind_device, claim_nonce
// and record_presence. Other cases call it with an empty `arm` to do plain set-up.
HttpResponse presence(ApiHarness& api, const TestDevice& device, const std::function<void()>& arm) {
  arm();
  return api.post("/v1/devices/presence",
                  device.presence(static_cast<std::uint64_t>(api.clock().now())));
}

HttpResponse ask(ApiHarness& api, const TestDevice& device) {
  return api.post("/v1/signaling/requests",
                  json{{"displayId", device.display_id()}, {"viewerLabel", "v"}});
}

// Gives an empty id when the answer has no requestId; a body that is not JSON makes parse() throw
// and ends the test.
std::string request_id_of(const HttpResponse& created) {
  return json::parse(created.body).value("requestId", "");
}

// Shared by the accept and reject cases, which differ only in `verb`. It uses EXPECT because
// ASSERT needs a function returning void, so a failed set-up step is reported and the rest still
// runs.
HttpResponse decide(ApiHarness& api, const TestDevice& device, const std::string& verb,
                    const std::function<void()>& arm) {
  EXPECT_EQ(api.post("/v1/devices/presence",
                     device.presence(static_cast<std::uint64_t>(api.clock().now())))
                .status,
            200u);
  const std::string id = request_id_of(ask(api, device));
  // Armed only now, so that the presence and the request above run on healthy storage and only the
  // decision meets the fault.
  arm();
  return api.post(
      "/v1/signaling/respond",
      device.decision(id, verb, std::nullopt, static_cast<std::uint64_t>(api.clock().now())));
}

// The hex fields are 24 and 64 digits long, that is 12 and 32 bytes.
json envelope(std::uint64_t seq) {
  return {{"seq", seq},
          {"direction", "client"},
          {"nonceHex", std::string(24, '1')},
          {"ciphertextHex", std::string(64, 'e')}};
}

// Each entry arms as late as it can: everything before arm() is set-up that must succeed,
// everything after it is the call under test. Arming earlier could fail a set-up step that uses
// the same operation.
const FaultCase kCases[] = {
    {"bind_device", presence},
    {"claim_nonce", presence},
    {"record_presence", presence},
    {"pending_request_for",
     [](ApiHarness& api, const TestDevice& device, const auto& arm) {
       arm();
       return api.post("/v1/signaling/inbox",
                       device.presence(static_cast<std::uint64_t>(api.clock().now())));
     }},
    {"find_device",
     [](ApiHarness& api, const TestDevice& device, const auto& arm) {
       // The device was never announced, so healthy storage would simply not find it. The 500
       // shows that a failed read is not passed off as an unknown device.
       arm();
       return api.post("/v1/devices/lookup", json{{"displayId", device.display_id()}});
     }},
    {"create_request",
     [](ApiHarness& api, const TestDevice& device, const auto& arm) {
       (void)presence(api, device, [] {});
       arm();
       return ask(api, device);
     }},
    {"find_request",
     [](ApiHarness& api, const TestDevice& device, const auto& arm) {
       (void)presence(api, device, [] {});
       const HttpResponse created = ask(api, device);
       // The id and the claim secret come from the answer to the creation, so the poll is the
       // first request sent after arming.
       arm();
       const auto body = json::parse(created.body);
       return api.get("/v1/signaling/requests/" + body.value("requestId", "") +
                      "?claim=" + body.value("claimSecret", ""));
     }},
    {"accept_request", [](ApiHarness& api, const TestDevice& device,
                          const auto& arm) { return decide(api, device, "accept", arm); }},
    {"reject_request", [](ApiHarness& api, const TestDevice& device,
                          const auto& arm) { return decide(api, device, "reject", arm); }},
    {"find_session",
     [](ApiHarness& api, const TestDevice& device, const auto& arm) {
       const auto session = api.open_session(device);
       arm();
       return api.get("/v1/sessions/" + session.session_id);
     }},
    {"redeem_session",
     [](ApiHarness& api, const TestDevice& device, const auto& arm) {
       // The session is left unredeemed because the request under test is the redemption itself,
       // and its token can be spent only once.
       const auto session = api.open_session(device, /*redeem=*/false);
       // Polled before arming: the token is handed out by a separate request, which has to
       // succeed.
       const std::string token = api.poll_token(session);
       arm();
       return api.post("/v1/sessions/redeem", json{{"requestId", session.request_id},
                                                   {"token", token},
                                                   {"viewerPublicHex", std::string(64, 'a')}});
     }},
    {"close_session",
     [](ApiHarness& api, const TestDevice& device, const auto& arm) {
       const auto session = api.open_session(device);
       arm();
       return api.post("/v1/sessions/" + session.session_id + "/end",
                       json{{"relayTicket", session.client_ticket}});
     }},
    {"add_session_event",
     [](ApiHarness& api, const TestDevice& device, const auto& arm) {
       const auto session = api.open_session(device);
       arm();
       return api.post("/v1/sessions/" + session.session_id + "/events",
                       json{{"action", "file"}, {"detail", "sent a.txt"}},
                       bearer(session.client_ticket));
     }},
    {"find_operator",
     [](ApiHarness& api, const TestDevice&, const auto& arm) {
       // No operator "op" is set up, as the fault strikes at the lookup, before there is a stored
       // hash to check the password against.
       arm();
       return api.post("/v1/auth/login", json{{"username", "op"}, {"password", "pw"}});
     }},
    {"store_envelope",
     [](ApiHarness& api, const TestDevice& device, const auto& arm) {
       const auto session = api.open_session(device);
       arm();
       return api.post("/v1/sessions/" + session.session_id + "/envelopes", envelope(1),
                       bearer(session.client_ticket));
     }},
    {"list_envelopes",
     [](ApiHarness& api, const TestDevice& device, const auto& arm) {
       const auto session = api.open_session(device);
       arm();
       return api.get("/v1/sessions/" + session.session_id + "/envelopes?direction=client",
                      bearer(session.viewer_ticket));
     }},
    {"delete_envelopes",
     [](ApiHarness& api, const TestDevice& device, const auto& arm) {
       // An ended session's envelopes are dropped when it is next asked for.
       const auto session = api.open_session(device);
       // Ending the session has to succeed first, since it is the ended state that makes the
       // following GET drop the envelopes.
       EXPECT_EQ(api.post("/v1/sessions/" + session.session_id + "/end",
                          json{{"relayTicket", session.client_ticket}})
                     .status,
                 200u);
       arm();
       return api.get("/v1/sessions/" + session.session_id + "/envelopes?direction=client");
     }},
};

// Every case gets its own harness and device, so a fault armed in one cannot reach the next and no
// heal() is needed. The EXPECT checks let the loop go on after a bad case and name its operation.
TEST(StorageFaults, EveryEndpointAnswersInternalWithoutTheFault) {
  for (const auto& c : kCases) {
    ApiHarness api;
    TestDevice device;
    const HttpResponse answer = c.request(api, device, [&] { api.storage().fail(c.operation); });
    EXPECT_EQ(answer.status, 500u) << c.operation << ": " << answer.body;
    EXPECT_EQ(code_of(answer), "internal") << c.operation;
    // "disk" is the first word of StorageProbe::kFault. If that text changes, this word has to
    // follow, or the check would pass even with the fault's text in the answer.
    EXPECT_EQ(answer.body.find("disk"), std::string::npos) << c.operation;
  }
}

// Walks one request through a failed accept, a poll and a second accept. The poll shows that the
// failed try did not move the request out of "pending", and the second accept that it can still be
// decided.
TEST(StorageFaults, FailedAcceptLeavesTheRequestPendingForTheNextDecision) {
  ApiHarness api;
  TestDevice device;
  const auto now = [&] { return static_cast<std::uint64_t>(api.clock().now()); };
  ASSERT_EQ(api.post("/v1/devices/presence", device.presence(now())).status, 200u);
  const HttpResponse created = ask(api, device);
  const std::string id = request_id_of(created);

  api.storage().fail("accept_request");
  ASSERT_EQ(
      api.post("/v1/signaling/respond", device.decision(id, "accept", std::nullopt, now())).status,
      500u);
  // Healed before the poll, so that from here on all answers show what the database really holds.
  api.storage().heal();

  const auto claim = json::parse(created.body).value("claimSecret", "");
  EXPECT_EQ(json::parse(api.get("/v1/signaling/requests/" + id + "?claim=" + claim).body)["status"],
            "pending");
  const HttpResponse accepted =
      api.post("/v1/signaling/respond", device.decision(id, "accept", std::nullopt, now()));
  EXPECT_EQ(accepted.status, 200u) << accepted.body;
}

// Sends the very same body twice, first with redeem_session failing and then healed. The second
// try can only answer 200 if the first did not use up the token.
TEST(StorageFaults, FailedRedemptionLeavesTheTokenUnspent) {
  ApiHarness api;
  TestDevice device;
  const auto session = api.open_session(device, /*redeem=*/false);
  // The token is polled once and kept in the body; polling again for the second try would not
  // prove that this token had survived.
  const json redeem = {{"requestId", session.request_id},
                       {"token", api.poll_token(session)},
                       {"viewerPublicHex", std::string(64, 'a')}};
  api.storage().fail("redeem_session");
  ASSERT_EQ(api.post("/v1/sessions/redeem", redeem).status, 500u);
  api.storage().heal();
  const HttpResponse redeemed = api.post("/v1/sessions/redeem", redeem);
  EXPECT_EQ(redeemed.status, 200u) << redeemed.body;
}

}  // namespace
}  // namespace ty::server::testing
