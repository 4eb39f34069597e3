// Password hashes, ids and per-address buckets.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "rate_limiter.hpp"
#include "secrets.hpp"

namespace ty::server {
namespace {

TEST(Secrets, PasswordHashesVerifyOnlyTheirPassword) {
  auto hash = hash_password("doğru parola", 10);
  ASSERT_TRUE(hash) << hash.error();
  EXPECT_TRUE(hash->starts_with("scrypt$10$8$1$"));
  EXPECT_TRUE(verify_password("doğru parola", *hash));
  EXPECT_FALSE(verify_password("doğru parolA", *hash));
  EXPECT_FALSE(verify_password("", *hash));
  EXPECT_NE(*hash, *hash_password("doğru parola", 10));  // fresh salt every time
}

TEST(Secrets, MalformedStoredHashesNeverMatch) {
  const std::string good = *hash_password("pw", 10);
  const auto salt_and_hash = good.substr(std::string("scrypt$10$8$1$").size());
  for (const std::string& stored :
       {std::string(""), std::string("scrypt$"), "bcrypt$10$8$1$" + salt_and_hash,
        "scrypt$40$8$1$" + salt_and_hash,  // absurd cost: refused, not attempted
        "scrypt$10$8$1$zz" + salt_and_hash.substr(2), "scrypt$10$8$1$" + salt_and_hash + "$x",
        "scrypt$1a$8$1$" + salt_and_hash, good.substr(0, good.size() - 2)}) {
    EXPECT_FALSE(verify_password("pw", stored)) << stored;
  }
}

TEST(Secrets, IdsAndTokensAreFreshAndWellFormed) {
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::regex token("[0-9a-f]{64}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = new_uuid_v4();
    const std::string secret = new_secret_token();
    EXPECT_TRUE(std::regex_match(id, uuid_v4)) << id;
    EXPECT_TRUE(std::regex_match(secret, token)) << secret;
    EXPECT_TRUE(seen.insert(id).second);
    EXPECT_TRUE(seen.insert(secret).second);
  }
  EXPECT_EQ(secret_digest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RateLimits, BucketsRefillWithTimeAndAreKeptPerAddress) {
  RateLimiter limiter(RateLimit{2.0, 3.0});
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.allow("10.0.0.1", t0)) << i;
  EXPECT_FALSE(limiter.allow("10.0.0.1", t0));
  EXPECT_TRUE(limiter.allow("10.0.0.2", t0));  // another address has its own bucket
  // Half a second at 2 per second gives one request back; a long pause never more than the burst.
  EXPECT_TRUE(limiter.allow("10.0.0.1", t0 + std::chrono::milliseconds(500)));
  EXPECT_FALSE(limiter.allow("10.0.0.1", t0 + std::chrono::milliseconds(500)));
  const auto later = t0 + std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.allow("10.0.0.1", later)) << i;
  EXPECT_FALSE(limiter.allow("10.0.0.1", later));
}

TEST(RateLimits, AFullTableForgetsTheLeastRecentlyUsedAddressOnly) {
  RateLimiter limiter(RateLimit{0.0, 2.0}, 3);
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // "busy" empties its bucket and keeps being used while a flood of new addresses comes.
  EXPECT_TRUE(limiter.allow("busy", t0));
  EXPECT_TRUE(limiter.allow("busy", t0));
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(limiter.allow("flood-" + std::to_string(i), t0)) << i;
    EXPECT_FALSE(limiter.allow("busy", t0)) << i;  // never forgotten, never refilled
    EXPECT_LE(limiter.tracked(), 3u);
  }
  // The flood's oldest addresses were forgotten and start again with a full bucket.
  EXPECT_TRUE(limiter.allow("flood-0", t0));
}

}  // namespace
}  // namespace ty::server
