// Signed bodies: what the server refuses, and the answer a retry of the same body gets.
#include <gtest/gtest.h>

#include "support/server_harness.hpp"
#include "ty/crypto/crypto.hpp"

namespace ty::server::testing {
namespace {

using nlohmann::json;

// Re-signs nothing: these edits break a proof that was valid.
struct PresenceCase {
  // Printed only when an expectation fails, to tell which case it was.
  const char* name;
  // Builds the record to post from the sending device and a second, unrelated one. It is called
  // once for each post, so no two posts share a record.
  std::function<json(const TestDevice&, const TestDevice&)> make;
};

TEST(Proofs, PresenceRecordsThatAreRefused) {
  // The window is one minute, so the timestamps 120'000 ms off in the last two cases lie a full
  // minute outside it, in the past and in the future.
  ServerHarness server([](ServerConfig& c) { c.proof_window = std::chrono::minutes(1); });
  const std::vector<PresenceCase> cases = {
      {"display id of another key",
       [](const TestDevice& d, const TestDevice& other) {
         // The record is complete and signed before the edit, so the key and signature still
         // belong to `d` and only the display ID disagrees with them.
         json record = d.presence();
         record["displayId"] = other.display_id();
         return record;
       }},
      {"key of another device with its own display id left in",
       [](const TestDevice& d, const TestDevice& other) {
         // The mirror of the case above: key and signature are a matching pair from `other`, and
         // the display ID alone points to `d`.
         json record = other.presence();
         record["displayId"] = d.display_id();
         return record;
       }},
      {"altered device name",
       [](const TestDevice& d, const TestDevice&) {
         // Key and display ID still match here, so the refusal has to come from the signature
         // covering the device name.
         json record = d.presence();
         record["deviceName"] = "Someone else";
         return record;
       }},
      {"timestamp older than the window",
       [](const TestDevice& d, const TestDevice&) { return d.presence(now_ms() - 120'000); }},
      {"timestamp ahead of the window",
       [](const TestDevice& d, const TestDevice&) { return d.presence(now_ms() + 120'000); }},
  };
  for (const auto& c : cases) {
    // New devices for each case, so that nothing the server may remember of an earlier case can
    // decide this one.
    TestDevice device;
    TestDevice other;
    // The body is made anew for each path. A record used on a second path is refused as a replay
    // with the same code, which would hide the fault under test.
    for (const char* path : {"/v1/devices/presence", "/v1/signaling/inbox"}) {
      const Reply reply = server.post(path, c.make(device, other));
      EXPECT_EQ(reply.status, 403) << c.name << " " << path << " " << reply.body;
      EXPECT_EQ(reply.code(), "rejected") << c.name << " " << path;
    }
  }
}

TEST(Proofs, ReplayedRecordIsRefusedButIdenticalRetryGetsTheFirstAnswer) {
  ServerHarness server([](ServerConfig& c) { c.allow_requests_without_operator = true; });
  TestDevice device;
  const json record = device.presence();
  ASSERT_EQ(server.post("/v1/devices/presence", record).status, 200);
  const Reply first = server.post("/v1/signaling/inbox", device.presence());
  ASSERT_EQ(first.status, 200);

  // The client's retry re-sends the identical bytes: same answer, even though a
  // request has arrived in between.
  const json inbox_record = device.presence();
  const Reply original = server.post("/v1/signaling/inbox", inbox_record);
  // This changes what the inbox would say: an answer worked out afresh for the retry would now
  // hold the request, while the first one held null. Equal bodies therefore show that the first
  // answer was repeated.
  ASSERT_EQ(server
                .post("/v1/signaling/requests",
                      json{{"displayId", device.display_id()}, {"viewerLabel", "v"}})
                .status,
            200);
  const Reply retried = server.post("/v1/signaling/inbox", inbox_record);
  EXPECT_EQ(retried.status, original.status);
  EXPECT_EQ(retried.body, original.body);
  EXPECT_EQ(original.json()["request"], nullptr);

  // The same record used for another endpoint, or re-serialised, is a replay.
  EXPECT_EQ(server.post("/v1/devices/presence", inbox_record).code(), "rejected");
  // Indenting with dump(2) changes only white space; fields and signature stay the same. A retry
  // is thus recognised by its exact bytes, not by its parsed content.
  EXPECT_EQ(server.post("/v1/signaling/inbox", inbox_record.dump(2)).code(), "rejected");
}

TEST(Proofs, DecisionsSignedByAnotherKeyAreRefused) {
  ServerHarness server([](ServerConfig& c) { c.allow_requests_without_operator = true; });
  TestDevice device;
  TestDevice intruder;
  ASSERT_EQ(server.post("/v1/devices/presence", device.presence()).status, 200);
  // The intruder is announced as well, so the refusals below cannot be put down to an unknown
  // device.
  ASSERT_EQ(server.post("/v1/devices/presence", intruder.presence()).status, 200);
  const Reply created = server.post("/v1/signaling/requests",
                                    json{{"displayId", device.display_id()}, {"viewerLabel", "v"}});
  const std::string id = created.json()["requestId"];

  // The intruder's own valid decision names a request that is not its device's.
  EXPECT_EQ(server.post("/v1/signaling/respond", intruder.decision(id, "accept")).code(),
            "not_found");

  // The intruder's decision dressed as the device: key and display ID of the device,
  // signature of the intruder.
  json forged = intruder.decision(id, "accept");
  forged["displayId"] = device.display_id();
  forged["publicKeyHex"] = device.public_key_hex();
  EXPECT_EQ(server.post("/v1/signaling/respond", forged).code(), "forbidden");

  // The intruder's key under the device's display ID.
  json mismatched = intruder.decision(id, "accept");
  // Unlike `forged`, the key stays the intruder's, so the signature fits the key but the key does
  // not fit the display ID.
  mismatched["displayId"] = device.display_id();
  EXPECT_EQ(server.post("/v1/signaling/respond", mismatched).code(), "forbidden");

  // A signed verb cannot be changed.
  json flipped = device.decision(id, "reject");
  flipped["decision"] = "accept";
  EXPECT_EQ(server.post("/v1/signaling/respond", flipped).code(), "forbidden");

  // None of the four refused decisions may have settled the request: it must still wait in the
  // device's inbox.
  EXPECT_EQ(server.post("/v1/signaling/inbox", device.presence()).json()["request"]["requestId"],
            id);
}

TEST(Proofs, IdenticalDecisionRetryIsAnsweredAsTheFirst) {
  ServerHarness server([](ServerConfig& c) { c.allow_requests_without_operator = true; });
  TestDevice device;
  ASSERT_EQ(server.post("/v1/devices/presence", device.presence()).status, 200);
  const Reply created = server.post("/v1/signaling/requests",
                                    json{{"displayId", device.display_id()}, {"viewerLabel", "v"}});
  // Signed once and posted twice, because only identical bytes count as a retry.
  const json accept = device.decision(created.json()["requestId"], "accept", json{{"chat", true}});
  const Reply first = server.post("/v1/signaling/respond", accept);
  ASSERT_EQ(first.status, 200) << first.body;
  const Reply again = server.post("/v1/signaling/respond", accept);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);  // the same session, not a second one or a refusal
}

TEST(Proofs, MalformedSignedBodiesAreBadRequests) {
  ServerHarness server;
  TestDevice device;
  json upper_key = device.presence();
  // 62 digits of the real key plus two uppercase ones make 64 characters; uppercase hex is refused
  // as malformed.
  upper_key["publicKeyHex"] = device.public_key_hex().substr(0, 62) + "AB";
  json short_nonce = device.presence();
  short_nonce["nonceHex"] = "00";
  json string_time = device.presence();
  // The right moment in the wrong JSON type: a string in place of a number.
  string_time["timestampUnixMs"] = std::to_string(now_ms());
  json negative_time = device.presence();
  // A negative time is malformed and gets 400, whereas a well-formed time outside the window gets
  // 403, as in the first test.
  negative_time["timestampUnixMs"] = -1;
  json missing = device.presence();
  missing.erase("signatureHex");
  // Written as raw text because a json object holds one value per key and could not produce this
  // body.
  const std::string duplicate = R"({"displayId":"1","displayId":"2"})";
  for (const std::string& body :
       {upper_key.dump(), short_nonce.dump(), string_time.dump(), negative_time.dump(),
        missing.dump(), duplicate, std::string("[]"), std::string("")}) {
    EXPECT_EQ(server.post("/v1/signaling/inbox", body).status, 400) << body;
  }
}

}  // namespace
}  // namespace ty::server::testing
