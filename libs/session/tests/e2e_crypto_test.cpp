/*
 * Pins down the end-to-end encryption between client and viewer, from the primitives up to hex
 * envelopes. Known answers fix X25519, HKDF-SHA256 and AES-256-GCM; on top of these, two ephemeral
 * keys yield a shared session key, and the seal and open functions use it on raw bytes or on hex
 * text. Session id, direction and sequence number are authenticated with each message, so both
 * ends must pass the same three values. Sealed bytes are a 12-byte nonce, the ciphertext and a
 * 16-byte tag, and the size checks rest on that layout.
 */
#include "ty/session/e2e_crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "ty/crypto/primitives.hpp"
#include "ty/core/hex.hpp"

namespace ty::session {
namespace {

namespace prim = crypto;

std::vector<std::uint8_t> hex(std::string_view text) {
  return core::decode_hex(text).value();
}
// The array forms fix the length as well as the digits: 32 bytes take 64 hex digits, and the 12
// bytes of a nonce take 24.
std::array<std::uint8_t, 32> hex32(std::string_view text) {
  return core::decode_hex_array<32>(text).value();
}
std::array<std::uint8_t, 12> hex12(std::string_view text) {
  return core::decode_hex_array<12>(text).value();
}

// The character at index 10 is the letter a. Tests below change it to A to show that the id is
// matched byte for byte.
const std::string kSession = "0123456789abcdef0123456789abcdef";

// Byte i has the value i, so the last one is 0x1f; the move test relies on that.
SessionKey fixed_key() {
  return SessionKey(hex32("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
}

// RFC 7748 section 5.2 (first vector) and the Diffie-Hellman example of 6.1.
TEST(X25519, KnownAnswers) {
  auto scalar = hex32("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  auto point = hex32("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  EXPECT_EQ(core::encode_hex(prim::x25519(scalar, point).value()),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  // Loading fixed secrets makes the public keys predictable; generate_ephemeral_key gives a
  // different pair on each call.
  auto alice = EphemeralKey::from_secret(
      hex32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = EphemeralKey::from_secret(
      hex32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(alice.public_hex(), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(bob.public_hex(), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto shared = prim::x25519(alice.secret(), hex32(bob.public_hex()));
  EXPECT_EQ(core::encode_hex(shared.value()),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

// RFC 5869 test case 1.
TEST(HkdfSha256, KnownAnswer) {
  // The salt goes first, then the input key material, then the info; swapping the first two would
  // give another result. The 42 bytes asked for exceed one 32-byte SHA-256 output, so the
  // expansion has to run a second round.
  auto okm = prim::hkdf_sha256(hex("000102030405060708090a0b0c"),
                               hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                               hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  EXPECT_EQ(core::encode_hex(okm.value()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

// The published AES-GCM test cases 13, 14 and 16 (256-bit keys).
TEST(Aes256Gcm, KnownAnswers) {
  struct Case {
    const char* key;
    const char* iv;
    const char* plaintext;
    const char* aad;
    // The 16-byte tag is the end of this text. For an empty plaintext the whole value is the tag,
    // 32 digits.
    const char* ciphertext_and_tag;
  };
  // The cases cover no data at all, exactly one 16-byte block, and 60 bytes with associated data,
  // where the last block is only partly filled.
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "00000000000000000000000000000000", "",
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a"
       "6b525b16aedf5aa0de6"
       "57ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10568"
       "28838c5f61e6393ba7a"
       "0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ciphertext_and_tag);
    // The associated data comes before the plaintext in seal, and before the ciphertext in open.
    // Both are byte sequences, so swapped arguments would still compile.
    auto sealed = prim::aes256_gcm_seal(hex(c.key), hex12(c.iv), hex(c.aad), hex(c.plaintext));
    EXPECT_EQ(core::encode_hex(sealed.value()), c.ciphertext_and_tag);
    auto opened =
        prim::aes256_gcm_open(hex(c.key), hex12(c.iv), hex(c.aad), hex(c.ciphertext_and_tag));
    EXPECT_EQ(core::encode_hex(opened.value()), c.plaintext);
  }
}

TEST(E2eTexts, AssociatedDataByteForByte) {
  // The largest 64-bit value must come out as unsigned decimal. The fields are joined by single
  // newlines with none at the end, and the id keeps its letter case.
  EXPECT_EQ(associated_data("Ab-12", "viewer", 18446744073709551615ull),
            "tessary-e2e-v1\nAb-12\nviewer\n18446744073709551615");
  EXPECT_EQ(associated_data(kSession, "client", 0), "tessary-e2e-v1\n" + kSession + "\nclient\n0");

  // A sealed message opens under exactly that associated data and nothing else.
  auto key = fixed_key();
  const std::string plaintext = "TYC1 hello";
  auto sealed = seal_envelope(key.bytes(), kSession, "client", 42, text_bytes(plaintext)).value();
  std::span<const std::uint8_t> all(sealed);
  // Written out by hand instead of through associated_data, and opened with the bare primitive, so
  // a change to the format cannot hide by affecting both sides alike.
  const std::string aad = "tessary-e2e-v1\n" + kSession + "\nclient\n42";
  // The first 12 bytes are the nonce, and the rest is ciphertext with its tag, in the form
  // aes256_gcm_open takes.
  auto opened =
      prim::aes256_gcm_open(key.bytes(), all.first<12>(), text_bytes(aad), all.subspan(12));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plaintext);
  EXPECT_FALSE(
      prim::aes256_gcm_open(key.bytes(), all.first<12>(), text_bytes(aad + "\n"), all.subspan(12)));
}

TEST(SessionKeyDerivation, BothEndsAgreeOnlyOnTheSameSessionId) {
  auto client = generate_ephemeral_key();
  auto viewer = generate_ephemeral_key();
  EXPECT_EQ(client.public_hex().size(), 64u);
  EXPECT_NE(client.public_hex(), viewer.public_hex());

  // Each end combines its own secret with the other's public key. X25519 gives both the same
  // shared secret, so equal session ids lead to equal keys.
  auto at_client = derive_session_key(client, viewer.public_hex(), text_bytes(kSession)).value();
  // Upper-case digits and surrounding white space are read as the same key.
  std::string shouted = viewer.public_hex();
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto at_viewer =
      derive_session_key(viewer, "  " + client.public_hex() + "\n", text_bytes(kSession)).value();
  auto again = derive_session_key(client, " " + shouted, text_bytes(kSession)).value();
  EXPECT_TRUE(std::ranges::equal(at_client.bytes(), at_viewer.bytes()));
  EXPECT_TRUE(std::ranges::equal(at_client.bytes(), again.bytes()));

  // Only one letter's case differs, yet the key must differ: the id enters the derivation as plain
  // bytes, without case folding.
  std::string other_case = kSession;
  other_case[10] = 'A';
  auto differing = derive_session_key(viewer, client.public_hex(), text_bytes(other_case)).value();
  EXPECT_FALSE(std::ranges::equal(at_client.bytes(), differing.bytes()));
}

TEST(SessionKeyDerivation, RefusesMalformedAndLowOrderPeerKeys) {
  auto own = generate_ephemeral_key();
  const std::string good = own.public_hex();
  // The first four break the form: one byte short, one byte long, an odd 63 digits, and a
  // character that is not hex. The low-order entries are well-formed and are refused only because
  // of the point they encode.
  const std::string refused[] = {
      good.substr(0, 62),
      good + "00",
      good.substr(0, 63),
      "g" + good.substr(1),
      "",
      // Low-order points: the shared secret would be all zeros.
      std::string(64, '0'),
      "01" + std::string(62, '0'),
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
  };
  for (const std::string& peer : refused) {
    SCOPED_TRACE(peer);
    auto key = derive_session_key(own, peer, text_bytes(kSession));
    ASSERT_FALSE(key.has_value());
    // Bad form and low-order points share one text, so a caller cannot tell from it which check
    // refused the key.
    EXPECT_EQ(crypto_error_text(key.error()), "geçersiz anahtar");
  }
}

TEST(Sealing, SizesAndFreshNonces) {
  auto key = fixed_key();
  auto empty = seal_envelope(key.bytes(), kSession, "client", 2, {}).value();
  // Nonce and tag are present even without any text: 12 + 16 = 28 bytes.
  EXPECT_EQ(empty.size(), 28u);
  EXPECT_TRUE(open_envelope(key.bytes(), kSession, "client", 2, empty).value().empty());

  // The limit itself is allowed; the single byte appended further down is what makes sealing fail.
  std::vector<std::uint8_t> largest(kMaxPlaintext, 0x5a);
  auto sealed = seal_envelope(key.bytes(), kSession, "client", 3, largest).value();
  EXPECT_EQ(sealed.size(), kMaxPlaintext + 28);
  EXPECT_EQ(open_envelope(key.bytes(), kSession, "client", 3, sealed).value(), largest);

  largest.push_back(0);
  EXPECT_EQ(seal_envelope(key.bytes(), kSession, "client", 4, largest).error(),
            CryptoError::MessageTooLong);

  // Key, sequence number and text are all equal, so differing nonces show that the nonce is not
  // derived from these inputs. Reusing a nonce under one key would break AES-GCM.
  auto first = seal_envelope(key.bytes(), kSession, "client", 5, text_bytes("same")).value();
  auto second = seal_envelope(key.bytes(), kSession, "client", 5, text_bytes("same")).value();
  EXPECT_NE(std::vector(first.begin(), first.begin() + 12),
            std::vector(second.begin(), second.begin() + 12));
  EXPECT_NE(first, second);

  // Keys are passed as spans, so their length is not fixed by the type and has to be checked at
  // run time, both when sealing and when opening.
  const std::array<std::uint8_t, 31> short_key{};
  EXPECT_EQ(seal_envelope(short_key, kSession, "client", 6, {}).error(), CryptoError::KeyRejected);
  EXPECT_EQ(open_envelope(short_key, kSession, "client", 6, first).error(),
            CryptoError::KeyRejected);
}

// Every way a message can fail to open.
TEST(Sealing, RefusalTable) {
  auto key = fixed_key();
  auto other_key = SessionKey(hex32(std::string(64, 'e')));
  // Nine characters of text give 37 bytes: the nonce at 0 to 11, the ciphertext at 12 to 20, the
  // tag at 21 to 36. Index 20, altered below, is thus the last ciphertext byte.
  auto sealed = seal_envelope(key.bytes(), kSession, "client", 7, text_bytes("chat line")).value();
  std::string upper_session = kSession;
  upper_session[10] = 'A';
  auto altered = sealed;
  altered[20] ^= 0x01;
  auto altered_tag = sealed;
  altered_tag.back() ^= 0x80;

  struct Case {
    const char* name;
    // Only a view, so the key objects above have to outlive the table.
    std::span<const std::uint8_t> key;
    std::string session;
    std::string direction;
    std::uint64_t seq;
    std::vector<std::uint8_t> bytes;
    CryptoError expected;
  };
  // The length error covers just input with nothing after the nonce. From 13 bytes on it is an
  // authentication failure, even though anything below 28 cannot hold a full tag.
  const Case cases[] = {
      {"swapped direction", key.bytes(), kSession, "viewer", 7, sealed, CryptoError::AuthFailed},
      {"another sequence number", key.bytes(), kSession, "client", 8, sealed,
       CryptoError::AuthFailed},
      {"session id in another letter case", key.bytes(), upper_session, "client", 7, sealed,
       CryptoError::AuthFailed},
      {"altered ciphertext byte", key.bytes(), kSession, "client", 7, altered,
       CryptoError::AuthFailed},
      {"altered tag byte", key.bytes(), kSession, "client", 7, altered_tag,
       CryptoError::AuthFailed},
      {"another key", other_key.bytes(), kSession, "client", 7, sealed, CryptoError::AuthFailed},
      {"12 bytes",
       key.bytes(),
       kSession,
       "client",
       7,
       {sealed.begin(), sealed.begin() + 12},
       CryptoError::EnvelopeShort},
      {"13 bytes",
       key.bytes(),
       kSession,
       "client",
       7,
       {sealed.begin(), sealed.begin() + 13},
       CryptoError::AuthFailed},
      {"27 bytes",
       key.bytes(),
       kSession,
       "client",
       7,
       {sealed.begin(), sealed.begin() + 27},
       CryptoError::AuthFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_envelope(c.key, c.session, c.direction, c.seq, c.bytes);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.expected);
  }
  EXPECT_EQ(crypto_error_text(CryptoError::AuthFailed), "şifre doğrulanamadı");
  EXPECT_EQ(crypto_error_text(CryptoError::EnvelopeShort), "zarf kısa");
}

TEST(WireEnvelopes, HexFormAndItsErrors) {
  auto key = fixed_key();
  auto envelope =
      seal_envelope_hex(key.bytes(), kSession, "viewer", 9, text_bytes("TYP1{}")).value();
  EXPECT_EQ(envelope.seq, 9u);
  EXPECT_EQ(envelope.nonce_hex.size(), 24u);
  // The nonce travels in its own field, so this counts six text bytes and the tag: 22 bytes, or 44
  // digits.
  EXPECT_EQ(envelope.ciphertext_hex.size(), 2u * (6 + 16));
  auto opened = open_envelope_hex(key.bytes(), kSession, "viewer", envelope).value();
  EXPECT_EQ(std::string(opened.begin(), opened.end()), "TYP1{}");
  // Its own seq is bound into the check.
  WireEnvelope renumbered = envelope;
  renumbered.seq = 10;
  EXPECT_EQ(open_envelope_hex(key.bytes(), kSession, "viewer", renumbered).error(),
            CryptoError::AuthFailed);

  struct Case {
    std::string nonce;
    std::string ciphertext;
    CryptoError expected;
  };
  // Nonces of 22 and 26 digits miss the required 24. An empty ciphertext is reported as too short,
  // while "zz" has no hex digits and "abc" has an odd number of them.
  const Case cases[] = {
      {envelope.nonce_hex.substr(0, 22), envelope.ciphertext_hex, CryptoError::InvalidNonce},
      {envelope.nonce_hex + "00", envelope.ciphertext_hex, CryptoError::InvalidNonce},
      {envelope.nonce_hex, "", CryptoError::EnvelopeShort},
      {envelope.nonce_hex, "zz", CryptoError::InvalidCiphertext},
      {envelope.nonce_hex, "abc", CryptoError::InvalidCiphertext},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nonce + "/" + c.ciphertext);
    EXPECT_EQ(
        open_envelope_hex(key.bytes(), kSession, "viewer", {9, c.nonce, c.ciphertext}).error(),
        c.expected);
  }

  // At least one byte has to follow the nonce: 12 bytes cannot be split, while 13 leave 24 nonce
  // digits and one ciphertext byte.
  EXPECT_FALSE(split_sealed_hex(1, std::vector<std::uint8_t>(12)).has_value());
  auto split = split_sealed_hex(1, std::vector<std::uint8_t>(13, 0xab)).value();
  EXPECT_EQ(split.nonce_hex, "abababababababababababab");
  EXPECT_EQ(split.ciphertext_hex, "ab");
}

TEST(SecretKey32, MovingLeavesZerosBehind) {
  auto key = fixed_key();
  SessionKey moved = std::move(key);
  // Shows that the key's contents really went over; zeros in the source alone would not prove
  // that.
  EXPECT_EQ(moved.bytes()[31], 0x1f);
  // Reading the moved-from key is the point here: moving must not leave a second copy of the
  // secret in memory. The lint marker permits this one use.
  for (std::uint8_t b : key.bytes()) EXPECT_EQ(b, 0);  // NOLINT(bugprone-use-after-move)
  auto copy = moved.clone();
  EXPECT_TRUE(std::ranges::equal(copy.bytes(), moved.bytes()));
}

}  // namespace
}  // namespace ty::session
