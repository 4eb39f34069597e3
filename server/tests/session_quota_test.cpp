// What the server keeps: envelopes per direction of a session, by count and by size,
// audit events per session, and devices no longer seen.
#include <gtest/gtest.h>

#include "maintenance.hpp"
#include "support/api_harness.hpp"

namespace ty::server::testing {
namespace {

using nlohmann::json;

json envelope(const std::string& direction, std::uint64_t seq, std::size_t ciphertext_digits = 32) {
  std::string ciphertext(ciphertext_digits, 'a');
  ciphertext.replace(0, std::to_string(seq).size(), std::to_string(seq));
  return {{"ciphertextHex", ciphertext},
          {"direction", direction},
          {"nonceHex", std::string(24, '1')},
          {"seq", seq}};
}

TEST(SessionQuota, EnvelopesStopAtTheDirectionsCountOrSizeAndOtherSessionsGoOn) {
  // Three envelopes of 24 + 32 digits fit; a fourth, or one larger envelope, does not.
  ApiHarness api([](ServerConfig& c) {
    c.envelope_quota_count = 3;
    c.envelope_quota_bytes = 3 * 56 + 10;
  });
  TestDevice device;
  const auto session = api.open_session(device);
  const std::string path = "/v1/sessions/" + session.session_id + "/envelopes";
  const std::string client = bearer(session.client_ticket);
  const std::string viewer = bearer(session.viewer_ticket);
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    EXPECT_EQ(api.post(path, envelope("client", seq), client).status, 200u) << seq;
  }
  const auto over = api.post(path, envelope("client", 4), client);
  EXPECT_EQ(over.status, 429u);
  EXPECT_EQ(code_of(over), "rate_limited");
  // A repeat of a kept envelope is still the success it was.
  EXPECT_EQ(api.post(path, envelope("client", 2), client).status, 200u);
  // The other direction has a quota of its own; within it, size counts as well.
  EXPECT_EQ(api.post(path, envelope("viewer", 1, 32), viewer).status, 200u);
  EXPECT_EQ(api.post(path, envelope("viewer", 2, 32 + 100), viewer).status, 429u);
  EXPECT_EQ(api.post(path, envelope("viewer", 3, 32), viewer).status, 200u);
  EXPECT_EQ(api.get(path + "?direction=client", viewer).status, 200u);

  TestDevice other_device;
  const auto other = api.open_session(other_device);
  EXPECT_EQ(api.post("/v1/sessions/" + other.session_id + "/envelopes", envelope("client", 1),
                     bearer(other.client_ticket))
                .status,
            200u);
}

TEST(SessionQuota, EventsStopAtTheSessionsQuota) {
  ApiHarness api([](ServerConfig& c) { c.max_events_per_session = 2; });
  TestDevice device;
  const auto session = api.open_session(device);
  const std::string path = "/v1/sessions/" + session.session_id + "/events";
  const json event = {{"action", "file"}, {"detail", "sent a.txt"}};
  const std::string client = bearer(session.client_ticket);
  EXPECT_EQ(api.post(path, event, client).status, 200u);
  EXPECT_EQ(api.post(path, event, bearer(session.viewer_ticket)).status, 200u);
  EXPECT_EQ(api.post(path, event, client).status, 429u);
}

TEST(Maintenance, ForgetsDevicesUnseenForTheRetentionTimeUnlessInASession) {
  static constexpr std::int64_t kRetention = 3'600'000;
  ApiHarness api([](ServerConfig& c) {
    c.device_retention = std::chrono::milliseconds(kRetention);
    c.maintenance_interval = std::chrono::hours(24);  // passes run by hand below
    c.proof_window = std::chrono::hours(24);
  });
  Maintenance maintenance(api.storage(), api.config(), [&api] { return api.clock().now(); });
  TestDevice idle;
  TestDevice busy;
  ASSERT_EQ(api.post("/v1/devices/presence", idle.presence()).status, 200u);
  api.open_session(busy);
  auto found = [&](const TestDevice& device) {
    const auto answer = api.post("/v1/devices/lookup", json{{"displayId", device.display_id()}});
    return json::parse(answer.body).value("found", false);
  };
  ASSERT_TRUE(found(idle));

  api.clock().advance(kRetention - 1);
  maintenance.run_once();
  EXPECT_TRUE(found(idle));
  api.clock().advance(2);
  maintenance.run_once();
  EXPECT_FALSE(found(idle));
  EXPECT_TRUE(found(busy));
  // The forgotten device comes back with its next proof, with the same key.
  ASSERT_EQ(api.post("/v1/devices/presence", idle.presence(now_ms() + kRetention + 1)).status,
            200u);
  EXPECT_TRUE(found(idle));
}

}  // namespace
}  // namespace ty::server::testing
