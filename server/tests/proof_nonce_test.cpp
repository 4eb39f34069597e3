// Signed proofs against the server's memory: the key a display ID was first bound to,
// a nonce whose first request is still being answered, and the forgetting of nonces
// that can no longer pass the time window.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/api_harness.hpp"

namespace ty::server::testing {
namespace {

using nlohmann::json;

std::uint64_t at(ApiHarness& api) {
  return static_cast<std::uint64_t>(api.clock().now());
}

TEST(ProofBinding, DisplayIdBoundToAnotherKeyIsRefused) {
  ApiHarness api;
  TestDevice device;
  TestDevice first;
  // The display ID was first seen with another key (its owner since).
  auto bound = api.storage().inner().bind_device(device.display_id(), first.public_key_hex(),
                                                 api.clock().now());
  ASSERT_TRUE(bound && *bound == BindOutcome::Bound);

  // Proofs that are valid in themselves, signed by the key the display ID derives from.
  const HttpResponse presence = api.post("/v1/devices/presence", device.presence(at(api)));
  EXPECT_EQ(presence.status, 403u);
  EXPECT_EQ(code_of(presence), "rejected");
  EXPECT_EQ(code_of(api.post("/v1/signaling/inbox", device.presence(at(api)))), "rejected");
  const HttpResponse decision =
      api.post("/v1/signaling/respond",
               device.decision(std::string(32, '0'), "accept", std::nullopt, at(api)));
  EXPECT_EQ(decision.status, 403u);
  EXPECT_EQ(code_of(decision), "forbidden");

  // The binding stands and the device is not recorded as present.
  auto found = api.storage().inner().find_device(device.display_id());
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->public_key_hex, first.public_key_hex());
  EXPECT_EQ(
      json::parse(
          api.post("/v1/devices/lookup", json{{"displayId", device.display_id()}}).body)["found"],
      false);
}

// Holds the first request that reaches `operation` until release().
class Gate {
 public:
  Gate(StorageProbe& probe, std::string_view operation) {
    probe.on_enter([this, operation](std::string_view entered) {
      if (entered != operation) return;
      std::unique_lock lock(mutex_);
      if (used_) return;
      used_ = true;
      reached_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    });
  }
  void wait_reached() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reached_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool used_ = false;
  bool reached_ = false;
  bool released_ = false;
};

TEST(ProofNonces, SameBodyWhileTheFirstIsInFlightIsBusy) {
  ApiHarness api;
  TestDevice device;
  const std::string body = device.presence(at(api)).dump();
  Gate gate(api.storage(), "record_presence");  // after the nonce is claimed

  HttpResponse first;
  std::jthread first_request([&] { first = api.post("/v1/devices/presence", body); });
  gate.wait_reached();
  const HttpResponse second = api.post("/v1/devices/presence", body);
  gate.release();
  first_request.join();

  EXPECT_EQ(second.status, 409u);
  EXPECT_EQ(code_of(second), "busy");
  ASSERT_EQ(first.status, 200u) << first.body;
  // Once answered, the identical retry gets that answer back.
  const HttpResponse retry = api.post("/v1/devices/presence", body);
  EXPECT_EQ(retry.status, first.status);
  EXPECT_EQ(retry.body, first.body);
}

TEST(ProofNonces, NoncesPastTheirUseAreForgottenAndRecentOnesKept) {
  ApiHarness api([](ServerConfig& c) { c.proof_window = std::chrono::minutes(1); });
  TestDevice device;
  const std::int64_t window = 60'000;
  const std::int64_t t0 = api.clock().now();
  const auto nonce_of = [](const json& record) { return record["nonceHex"].get<std::string>(); };

  const json old_record = device.presence(at(api));
  ASSERT_EQ(api.post("/v1/devices/presence", old_record).status, 200u);
  // Seen a little later: at the end still younger than three windows.
  api.clock().set(t0 + 2'000);
  const json kept_record = device.presence(at(api));
  ASSERT_EQ(api.post("/v1/devices/presence", kept_record).status, 200u);

  api.clock().set(t0 + 3 * window + 1'000);
  // Whether the table still knows a nonce: a claim under another digest conflicts with a
  // known nonce and finds a forgotten one fresh.
  const auto known = [&](const json& record) {
    auto claim = api.storage().inner().claim_nonce(device.public_key_hex(), nonce_of(record),
                                                   std::string(64, 'f'), api.clock().now());
    EXPECT_TRUE(claim);
    return claim && claim->state != NonceState::Fresh;
  };

  // Pruning comes with the stream of later proofs, not on every one.
  int proofs = 0;
  bool forgotten = false;
  while (!forgotten && proofs < 5000) {
    ASSERT_EQ(api.post("/v1/devices/presence", device.presence(at(api))).status, 200u);
    ++proofs;
    if (proofs % 64 == 0) forgotten = !known(old_record);
  }
  EXPECT_TRUE(forgotten) << "the old nonce is still held after " << proofs << " proofs";
  EXPECT_TRUE(known(kept_record));
}

}  // namespace
}  // namespace ty::server::testing
