// The whole road of one session over real HTTPS, as client and viewer drive it.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/server_harness.hpp"

namespace ty::server::testing {
namespace {

using nlohmann::json;

// The seven permission flags of an answer, all off. Answers are compared as whole objects, so a
// name too many or too few fails a test just as a wrong flag does.
const json kAllFalse = {{"admin", false}, {"chat", false},     {"clipboard", false},
                        {"files", false}, {"keyboard", false}, {"mouse", false},
                        {"screen", false}};

// Starts from a copy of kAllFalse and turns the named flags on: flags({"screen", "files"}) has two
// true and five false. A misspelled name would add an eighth key, which no longer matches a
// seven-key answer.
json flags(std::initializer_list<const char*> on) {
  json out = kAllFalse;
  for (const char* name : on) out[name] = true;
  return out;
}

// The steps build on one another: the request id and claim secret lead to the session token, the
// token to the viewer's relay ticket, and the tickets to the events and the end. Moving a step
// changes the state the later ones expect.
TEST(ApiFlow, SessionFromPresenceToDisconnect) {
  ServerHarness server;
  server.add_operator("ayse", "correct horse");
  TestDevice device;

  // Unknown before its first proof, online after it.
  EXPECT_EQ(server.post("/v1/devices/lookup", json{{"displayId", device.display_id()}}).json(),
            (json{{"found", false}, {"online", false}}));
  EXPECT_EQ(server.post("/v1/devices/presence", device.presence()).status, 200);
  // The id as a person may type it: abcdefghi becomes "abc def-ghi". The lookup has to ignore the
  // separators and find the same device.
  const std::string typed = device.display_id().substr(0, 3) + " " +
                            device.display_id().substr(3, 3) + "-" + device.display_id().substr(6);
  EXPECT_EQ(server.post("/v1/devices/lookup", json{{"displayId", typed}}).json(),
            (json{{"found", true}, {"online", true}}));

  const std::string token = server.login("ayse", "correct horse");
  ASSERT_EQ(token.size(), 64U);

  const Reply created = server.post(
      "/v1/signaling/requests",
      json{
          {"displayId", device.display_id()}, {"operatorToken", token}, {"viewerLabel", "Ayşe\tB."}}
          .dump(),
      "Bearer " + token);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string request_id = created.json()["requestId"];
  const std::string claim = created.json()["claimSecret"];
  EXPECT_EQ(claim.size(), 64U);
  EXPECT_EQ(created.json()["remoteDesktopReady"], false);
  EXPECT_EQ(request_id.size(), 36U);
  // Index 14 is the first digit of the third group: 8 digits, a hyphen, 4 digits and another
  // hyphen come before it.
  EXPECT_EQ(request_id[14], '4');  // UUID version 4

  // The request waits in the device's inbox, with the label cleaned of control characters.
  const Reply inbox = server.post("/v1/signaling/inbox", device.presence());
  ASSERT_EQ(inbox.status, 200) << inbox.body;
  EXPECT_EQ(inbox.json()["request"]["requestId"], request_id);
  EXPECT_EQ(inbox.json()["request"]["viewerLabel"], "AyşeB.");
  EXPECT_TRUE(inbox.json()["request"]["createdUnixMs"].is_number_unsigned());

  const std::string poll_path = "/v1/signaling/requests/" + request_id;
  EXPECT_EQ(server.get(poll_path).status, 403);
  // A claim of the right length but the wrong content gets the same 403 as no claim at all.
  EXPECT_EQ(server.get(poll_path + "?claim=" + std::string(64, '0')).status, 403);
  EXPECT_EQ(server.get(poll_path + "?claim=" + claim).json(),
            (json{{"found", true}, {"status", "pending"}, {"sessionToken", nullptr}}));
  // A percent-encoded query value reads the same.
  char encoded[4];
  // A claim starting with 'a' is sent as %61 and the rest unchanged. The four bytes hold the
  // percent sign, two digits and the terminator. The cast to unsigned char keeps a negative char
  // from being widened into more than two digits.
  std::snprintf(encoded, sizeof encoded, "%%%02X", static_cast<unsigned char>(claim[0]));
  // The extra x=1 in front shows that the claim is found by its name, not by its place in the
  // query.
  EXPECT_EQ(server.get(poll_path + "?x=1&claim=" + encoded + claim.substr(1)).status, 200);

  // Mouse and chat granted: the server records screen as well.
  const Reply accepted =
      server.post("/v1/signaling/respond",
                  device.decision(request_id, "accept", json{{"mouse", true}, {"chat", true}}));
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  const std::string session_id = accepted.json()["sessionId"];
  EXPECT_EQ(accepted.json()["permissions"], flags({"screen", "mouse", "chat"}));
  const std::string client_ticket = accepted.json()["relayTicket"];
  EXPECT_EQ(client_ticket.size(), 64U);
  EXPECT_GT(accepted.json()["expiresUnixMs"].get<std::uint64_t>(), now_ms());
  // Once decided, the request leaves the inbox, so the device is not asked about it again.
  EXPECT_EQ(server.post("/v1/signaling/inbox", device.presence()).json(),
            (json{{"request", nullptr}}));

  // A claimless poll never sees the token.
  EXPECT_EQ(server.get(poll_path).status, 403);
  const Reply polled = server.get(poll_path + "?claim=" + claim);
  EXPECT_EQ(polled.json()["status"], "accepted");
  const std::string session_token = polled.json()["sessionToken"];
  EXPECT_EQ(session_token.size(), 64U);

  // Kept in a variable so that the second redemption below sends the same content: it is then
  // refused for the spent token and not for a difference in the body.
  const json redeem = {{"requestId", request_id},
                       {"token", session_token},
                       {"viewerPublicHex", std::string(64, 'b')}};
  const Reply redeemed = server.post("/v1/sessions/redeem", redeem);
  ASSERT_EQ(redeemed.status, 200) << redeemed.body;
  EXPECT_EQ(redeemed.json()["session"]["sessionId"], session_id);
  EXPECT_EQ(redeemed.json()["session"]["permissions"], flags({"screen", "mouse", "chat"}));
  const std::string viewer_ticket = redeemed.json()["relayTicket"];
  // The two ends hold different tickets, which is how the server can tell them apart on the
  // session's later requests.
  EXPECT_NE(viewer_ticket, accepted.json()["relayTicket"]);

  // Single use: the second redemption is refused, and the token is gone from the poll.
  EXPECT_EQ(server.post("/v1/sessions/redeem", redeem).code(), "reused");
  EXPECT_EQ(server.get(poll_path + "?claim=" + claim).json()["sessionToken"], nullptr);

  // This lookup needs no ticket and tells no more than whether the session is open.
  EXPECT_EQ(server.get("/v1/sessions/" + session_id).json(),
            (json{{"found", true}, {"session", {{"open", true}}}}));

  // The device changes what it grants; another device cannot.
  json update = device.presence();
  // The new set replaces the old one and is not added to it: mouse and chat, granted at the
  // accept, are off afterwards. Screen is not named here, yet the server records it again beside
  // files.
  update["permissions"] = json{{"files", true}};
  const Reply updated = server.post("/v1/sessions/" + session_id + "/permissions", update);
  EXPECT_EQ(updated.json(), (json{{"permissions", flags({"screen", "files"})}}));
  TestDevice stranger;
  // The stranger sends its own presence, so the request is well formed and is refused because the
  // session belongs to another device.
  json foreign = stranger.presence();
  foreign["permissions"] = json{{"admin", true}};
  EXPECT_EQ(server.post("/v1/sessions/" + session_id + "/permissions", foreign).code(),
            "forbidden");

  // Events are recorded for either end's ticket only.
  const json event{{"action", "file.transfer"}, {"detail", ""}};
  const std::string events = "/v1/sessions/" + session_id + "/events";
  EXPECT_EQ(server.post(events, event).code(), "unauthorized");
  EXPECT_EQ(server.post(events, event, bearer(std::string(64, 'c'))).code(), "unauthorized");
  EXPECT_EQ(server.post(events, event, bearer(viewer_ticket)).status, 200);
  EXPECT_EQ(server.post(events, event, bearer(client_ticket)).status, 200);

  // Ending needs one of the session's relay tickets.
  EXPECT_EQ(
      server
          .post("/v1/sessions/" + session_id + "/end", json{{"relayTicket", std::string(64, 'c')}})
          .status,
      403);
  // Either end's ticket would do; here the viewer ends the session. It stays known afterwards,
  // found but not open, and the request's poll turns from accepted to disconnected.
  EXPECT_EQ(server.post("/v1/sessions/" + session_id + "/end", json{{"relayTicket", viewer_ticket}})
                .status,
            200);
  EXPECT_EQ(server.get("/v1/sessions/" + session_id).json(),
            (json{{"found", true}, {"session", {{"open", false}}}}));
  EXPECT_EQ(server.get(poll_path + "?claim=" + claim).json()["status"], "disconnected");
  // The ticket that was accepted above now gets "expired" and not "unauthorized": the server still
  // recognises it, but the session is over.
  EXPECT_EQ(
      server.post(events, json{{"action", "file.transfer"}, {"detail", "x"}}, bearer(client_ticket))
          .code(),
      "expired");
}

// The device ends the session through its decision on the request, without a relay ticket. The
// effect must be the same as that of the end route: the session closes and the viewer's poll reads
// disconnected.
TEST(ApiFlow, DeviceDisconnectClosesTheSession) {
  ServerHarness server;
  server.add_operator("op", "pw");
  TestDevice device;
  const auto opened =
      open_session(server, device, server.login("op", "pw"), json{{"screen", true}});

  EXPECT_EQ(
      server.post("/v1/signaling/respond", device.decision(opened.request_id, "disconnect")).json(),
      json::object());
  EXPECT_EQ(server.get("/v1/sessions/" + opened.session_id).json()["session"]["open"], false);
  EXPECT_EQ(
      server.get("/v1/signaling/requests/" + opened.request_id + "?claim=" + opened.claim_secret)
          .json()["status"],
      "disconnected");
  // A new request may follow once the session is over.
  EXPECT_EQ(server
                .post("/v1/signaling/requests",
                      json{{"displayId", device.display_id()}, {"viewerLabel", "x"}}.dump(),
                      "Bearer " + server.login("op", "pw"))
                .status,
            200);
}

TEST(ApiFlow, RejectedRequestReportsRejected) {
  // With this flag the request below is taken with no operator token in its body and no login
  // before it.
  ServerHarness server([](ServerConfig& c) { c.allow_requests_without_operator = true; });
  TestDevice device;
  // The device has to show its presence first, because until then its display id is unknown to the
  // server.
  ASSERT_EQ(server.post("/v1/devices/presence", device.presence()).status, 200);
  const Reply created = server.post("/v1/signaling/requests",
                                    json{{"displayId", device.display_id()}, {"viewerLabel", "v"}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = created.json()["requestId"];
  // A rejection is answered with an empty object, since no session comes of it and there is no
  // ticket or permission set to return.
  EXPECT_EQ(server.post("/v1/signaling/respond", device.decision(id, "reject")).json(),
            json::object());
  EXPECT_EQ(server
                .get("/v1/signaling/requests/" + id +
                     "?claim=" + created.json()["claimSecret"].get<std::string>())
                .json(),
            (json{{"found", true}, {"status", "rejected"}, {"sessionToken", nullptr}}));
  // Decided once: a late accept is refused, and there is no session to disconnect.
  EXPECT_EQ(server.post("/v1/signaling/respond", device.decision(id, "accept")).code(), "expired");
  // Disconnect looks for a session and the rejected request never had one, hence "not_found" where
  // the late accept gets "expired".
  EXPECT_EQ(server.post("/v1/signaling/respond", device.decision(id, "disconnect")).code(),
            "not_found");
}

// Reads of an unknown id answer 200 with found false, while posts that would act on it answer
// "not_found". A request that does not exist is reported before its claim is judged: with no claim
// or with a wrong one the answer is the same, not the 403 a known request gives.
TEST(ApiFlow, UnknownIdsAreNotFoundAnswers) {
  ServerHarness server;
  // Well formed, with the 4 of a version 4 UUID at index 14, so it fails for being unknown and not
  // for its shape.
  const std::string unknown = "0f0e0d0c-0b0a-4908-8706-050403020100";
  // The braced list needs elements of one type, so the plain literal is wrapped in std::string
  // like the concatenations around it.
  for (const std::string& path :
       {"/v1/sessions/" + unknown, "/v1/signaling/requests/" + unknown,
        std::string("/v1/sessions/not-an-id"), "/v1/signaling/requests/" + unknown + "?claim=x"}) {
    const Reply reply = server.get(path);
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.json(), (json{{"found", false}})) << path;
  }
  EXPECT_EQ(server.post("/v1/sessions/" + unknown + "/end", json{{"relayTicket", "t"}}).code(),
            "not_found");
  EXPECT_EQ(server
                .post("/v1/sessions/redeem", json{{"requestId", unknown},
                                                  {"token", "t"},
                                                  {"viewerPublicHex", std::string(64, 'a')}})
                .code(),
            "not_found");
}

}  // namespace
}  // namespace ty::server::testing
