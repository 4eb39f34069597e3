// The kept verifying keys: their checks agree with a fresh verification, and the
// number kept stays within the bound, dropping the least recently used key first.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ty/crypto/crypto.hpp"
#include "ty/protocol/display_id.hpp"
#include "verifying_keys.hpp"

namespace ty::server {
namespace {

// Drives a bounded store of verifying keys through prepare, whose result answers one verify call.
// The first test compares the answers for keys just set up and keys already held, the second
// follows which key gives way when a place is needed, and the third runs eight threads over too
// few places. Each test makes its own random keys and its own store, so no state passes between
// them.
crypto::SigningKey new_key() {
  return crypto::SigningKey::from_seed(crypto::random_key32());
}

TEST(VerifyingKeys, ChecksAgreeWithTheKeyWhetherNewOrKept) {
  VerifyingKeys keys(8);
  const auto signer = new_key();
  const auto other = new_key();
  const std::string message = "ty-presence-v1\n123456789\nkey\nBench PC\nlinux\n1\nnonce";
  const auto signature = signer.sign(message);
  auto altered = signature;
  // One flipped bit leaves the length right, so only the signature check itself can refuse it.
  altered[10] ^= 0x01;

  struct Case {
    const char* name;
    // Key and signature are references, so what the table names must outlive it; the text is a
    // copy because one case builds it from a temporary.
    const crypto::SigningKey& key;
    std::string text;
    const crypto::Signature64& signature;
    bool valid;
  };
  const Case cases[] = {
      {"the signer's own", signer, message, signature, true},
      {"message altered", signer, message + " ", signature, false},
      {"signature altered", signer, message, altered, false},
      {"another key", other, message, signature, false},
  };
  // Twice: the first round sets most keys up, the second verifies with kept ones.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      auto check = keys.prepare(c.key.verifying_key());
      EXPECT_EQ(check.display_id(), protocol::derive_display_id(c.key.verifying_key())) << c.name;
      EXPECT_EQ(check.verify(c.text, c.signature), c.valid) << c.name << " round " << round;
      // A check is used once.
      EXPECT_FALSE(check.verify(c.text, c.signature)) << c.name;
    }
  }
  // The four cases use two keys, so repeats over both rounds must not add entries.
  EXPECT_EQ(keys.size(), 2u);
}

TEST(VerifyingKeys, KeepsAtMostItsBoundAndDropsTheLeastRecentlyUsed) {
  VerifyingKeys keys(3);
  std::vector<crypto::SigningKey> signers;
  for (int i = 0; i < 5; ++i) signers.push_back(new_key());
  for (int i = 0; i < 3; ++i) (void)keys.prepare(signers[i].verifying_key());
  (void)keys.prepare(signers[0].verifying_key());  // 1 is now the least recently used
  (void)keys.prepare(signers[3].verifying_key());
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_TRUE(keys.keeps(signers[0].verifying_key()));
  EXPECT_FALSE(keys.keeps(signers[1].verifying_key()));
  EXPECT_TRUE(keys.keeps(signers[2].verifying_key()));
  EXPECT_TRUE(keys.keeps(signers[3].verifying_key()));

  (void)keys.prepare(signers[4].verifying_key());
  EXPECT_EQ(keys.size(), 3u);
  // The order of use was 2, 0, 3 before key 4 came. The keeps calls above must not count as uses,
  // or key 0 would be the oldest and go instead.
  EXPECT_FALSE(keys.keeps(signers[2].verifying_key()));

  // A dropped key is set up again and still verifies.
  const auto signature = signers[1].sign(std::string_view("again"));
  EXPECT_TRUE(keys.prepare(signers[1].verifying_key()).verify("again", signature));
  EXPECT_TRUE(keys.keeps(signers[1].verifying_key()));
}

TEST(VerifyingKeys, ThreadsSharingFewerPlacesThanKeysGetEveryAnswerRight) {
  // Five keys compete for two places, so keys must be dropped and set up again while other threads
  // verify.
  VerifyingKeys keys(2);
  std::vector<crypto::SigningKey> signers;
  std::vector<crypto::Signature64> signatures;
  for (int i = 0; i < 5; ++i) {
    signers.push_back(new_key());
    signatures.push_back(signers.back().sign(std::string_view("poll")));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::size_t signer = static_cast<std::size_t>(t + i) % signers.size();
        // Every third pass takes the next signer's signature, which must fail: with t = 0 and i =
        // 3, key 3 meets signature 4.
        const std::size_t signed_by = i % 3 == 0 ? (signer + 1) % signers.size() : signer;
        const bool valid =
            keys.prepare(signers[signer].verifying_key()).verify("poll", signatures[signed_by]);
        // Counts wrong acceptances and wrong refusals alike.
        if (valid != (signed_by == signer)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(keys.size(), 2u);
}

}  // namespace
}  // namespace ty::server
