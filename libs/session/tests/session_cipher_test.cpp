/*
 * Checks a cipher prepared once for a key and a session against the one-shot functions, which
 * serve as the reference: what one side seals, the other must open. The first test runs both ways
 * over many sizes, the second goes through the refusals, and the third seals from several threads
 * and collects the nonces, relying on the nonce standing at the front of the sealed bytes.
 */
#include "ty/session/session_cipher.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ty::session {
namespace {

const std::string kSession = "0123456789abcdef0123456789abcdef";

// Fills the key with 1, 4, 7 and so on up to 3 * 31 + 1 = 94, so every byte differs and the key is
// the same in each run.
SessionKey test_key() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(3 * i + 1);
  return SessionKey(bytes);
}

// The cast keeps the low eight bits, so long messages wrap: with seed 5 the bytes run 5, 12, 19,
// and index 36 gives 257, stored as 1.
Bytes message(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

Bytes nonce_of(const Bytes& sealed) {
  return Bytes(sealed.begin(), sealed.begin() + kNonceSize);
}

// Reads the nonce after its first four bytes as one big-endian number: final bytes 01 02 after
// zeros give 258.
std::uint64_t counter_of(const Bytes& sealed) {
  std::uint64_t value = 0;
  for (std::size_t i = 4; i < kNonceSize; ++i) value = value << 8 | sealed[i];
  return value;
}

// One prepared key seals and opens many messages in a row, of changing sizes
// and numbers: each is what the one-shot functions make and read, so no state
// of one message leaks into the next.
TEST(SessionCipher, MessagesMatchTheOneShotFunctionsBothWays) {
  const SessionKey key = test_key();
  SessionCipher cipher(key.bytes(), kSession);
  // The lengths step around 16 bytes and end with 3 straight after the longest message, so
  // leftovers of a long one would show in a short one.
  const std::size_t sizes[] = {0, 1, 15, 16, 17, 1024, 16384, kMaxPlaintext, 3};
  std::uint64_t seq = 2;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const Bytes plain = message(size, static_cast<std::uint8_t>(seq));
    auto sealed = cipher.seal("client", seq, plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), size + kSealOverhead);
    EXPECT_EQ(open_envelope(key.bytes(), kSession, "client", seq, *sealed), plain);

    auto theirs = seal_envelope(key.bytes(), kSession, "viewer", seq, plain).value();
    EXPECT_EQ(cipher.open("viewer", seq, theirs), plain);
    auto envelope = split_sealed_hex(seq, theirs).value();
    EXPECT_EQ(cipher.open_hex("viewer", envelope), plain);
    ++seq;
  }
}

// The associated data binds the session, the direction and the number; the
// refusals are those of the one-shot functions.
TEST(SessionCipher, RefusesWhatTheOneShotFunctionsRefuse) {
  const SessionKey key = test_key();
  SessionCipher cipher(key.bytes(), kSession);
  const Bytes plain = message(40, 9);
  const Bytes sealed = cipher.seal("client", 7, plain).value();
  Bytes tampered = sealed;
  // Byte 20 lies behind the nonce, so the nonce stays whole and the tag check has to notice the
  // change.
  tampered[20] ^= 1;
  SessionCipher other_session(key.bytes(), "fedcba9876543210fedcba9876543210");

  struct Case {
    const char* name;
    std::expected<Bytes, CryptoError> got;
    CryptoError want;
  };
  // Each call runs while the array is built, in this order, before any result is looked at.
  const Case cases[] = {
      {"other direction", cipher.open("viewer", 7, sealed), CryptoError::AuthFailed},
      {"other number", cipher.open("client", 8, sealed), CryptoError::AuthFailed},
      {"other session", other_session.open("client", 7, sealed), CryptoError::AuthFailed},
      {"one bit flipped", cipher.open("client", 7, tampered), CryptoError::AuthFailed},
      {"shorter than a nonce and a byte", cipher.open("client", 7, Bytes(12)),
       CryptoError::EnvelopeShort},
      {"shorter than a tag", cipher.open("client", 7, Bytes(20)), CryptoError::AuthFailed},
      {"too long", cipher.seal("client", 7, Bytes(kMaxPlaintext + 1)), CryptoError::MessageTooLong},
      {"bad nonce text", cipher.open_hex("client", {7, "zz", "00"}), CryptoError::InvalidNonce},
      {"empty ciphertext", cipher.open_hex("client", {7, std::string(24, '0'), ""}),
       CryptoError::EnvelopeShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error(), c.want);
  }
  // The refusals leave the prepared key as it was.
  EXPECT_EQ(cipher.open("client", 7, sealed), plain);
  EXPECT_EQ(
      open_envelope(key.bytes(), kSession, "client", 8, cipher.seal("client", 8, plain).value()),
      plain);
}

// Nonces of one cipher: a fixed random field and a counter one up per message,
// also when several threads seal at once; two ciphers of the same key start
// elsewhere.
TEST(SessionCipher, NoncesNeverRepeat) {
  const SessionKey key = test_key();
  SessionCipher cipher(key.bytes(), kSession);
  const Bytes first = cipher.seal("client", 2, message(8, 1)).value();
  const Bytes second = cipher.seal("client", 3, message(8, 1)).value();
  EXPECT_TRUE(std::equal(first.begin(), first.begin() + 4, second.begin()));
  EXPECT_EQ(counter_of(second), counter_of(first) + 1);

  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  // Sized before the threads start, so each thread appends to its own element and needs no lock.
  std::vector<std::vector<Bytes>> sealed(kThreads);
  {
    // The jthreads join at the end of this block, so the vectors are complete when they are read
    // below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Thread 1 starts at 510 and the last number is 2009; none meets another or the 2 and 3
          // used above.
          const std::uint64_t seq = 10 + static_cast<std::uint64_t>(t * kEach + i);
          sealed[t].push_back(cipher.seal("client", seq, message(64, 5)).value());
        }
      });
    }
  }
  // A set drops duplicates, so its size reaches 4 * 500 + 2 = 2002 only if no nonce came twice.
  std::set<Bytes> nonces{nonce_of(first), nonce_of(second)};
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const std::uint64_t seq = 10 + static_cast<std::uint64_t>(t * kEach + i);
      EXPECT_EQ(open_envelope(key.bytes(), kSession, "client", seq, sealed[t][i]), message(64, 5));
      nonces.insert(nonce_of(sealed[t][i]));
    }
  }
  EXPECT_EQ(nonces.size(), std::size_t{kThreads * kEach + 2});

  SessionCipher again(key.bytes(), kSession);
  EXPECT_NE(nonce_of(again.seal("client", 2, message(8, 1)).value()), nonce_of(first));
}

}  // namespace
}  // namespace ty::session
