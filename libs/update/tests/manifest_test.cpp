// Manifest reading, the canonical signed text, key parsing and signature
// verification, including the encodings plain RFC 8032 verification accepts
// but this program refuses (small-order keys and R values).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include "signing.hpp"
#include "ty/core/hex.hpp"
#include "ty/update/canonical_json.hpp"
#include "ty/update/manifest.hpp"
#include "ty/update/verify.hpp"

namespace ty::update {
namespace {

using testing::TestSigner;

const std::string kSha(64, 'a');

nlohmann::json base_manifest() {
  return testing::one_package_manifest("https://updates.example/setup.bin", kSha);
}

// Replaces the first occurrence of `from` in `text` by `to`.
std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(CanonicalText, SameForEveryWayOfWritingTheSameManifest) {
  const std::string expected =
      R"({"app":"client","channel":"stable","packages":[{"kind":"exe","platform":"linux",)"
      R"("sha256Hex":"ab","url":"https://u/a b","version":"1.0"}],"schema":7})";
  const std::vector<std::string> texts = {
      // As a publisher might write it, with white space and another order.
      R"( { "schema" : 7, "app": "client", "channel": "stable", "packages": [ {
            "version": "1.0", "url": "https://u/a b", "sha256Hex": "ab", "kind": "exe",
            "platform": "linux" } ], "signatureHex": "00" } )",
      // Escapes that spell the same letters, and members the reader skips.
      R"({"\u0061pp":"cli\u0065nt","channel":"stable","extra":{"x":[1,2]},"packages":[
          {"platform":"linux","version":"1.0","kind":"exe","url":"https:\/\/u\/a\u0020b",
           "sha256Hex":"ab","note":"skipped"}],"schema":7})",
      // A signature under another name is not a signature, and not signed.
      R"({"app":"client","channel":"stable","packages":[{"kind":"exe","platform":"linux",
          "sha256Hex":"ab","url":"https://u/a b","version":"1.0"}],"schema":7,"signature":"x"})",
  };
  for (const std::string& text : texts) {
    auto manifest = parse_manifest(text);
    ASSERT_TRUE(manifest) << text;
    auto payload = signed_payload(*manifest);
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload, expected) << text;
  }
}

TEST(CanonicalText, EscapesOnlyWhatItMust) {
  const nlohmann::json value = {
      {"s",
       "a\tb\nc\x1f"
       "d\"e\\f/g\x7fh\u015f\b\f\r\x01"},
      {"n", -12},
      {"list", {true, false, nullptr}},
      {"zz", {{"b", 1}, {"a", 2}}},
      {"a", 18446744073709551615ULL},
      {"\xc3\xa7", 0},  // "ç" sorts after every ASCII key
      {"ab", 0},
  };
  EXPECT_EQ(canonical_json(value),
            "{\"a\":18446744073709551615,\"ab\":0,\"list\":[true,false,null],\"n\":-12,"
            "\"s\":\"a\\tb\\nc\\u001fd\\\"e\\\\f/g\x7fh\xc5\x9f\\b\\f\\r\\u0001\","
            "\"zz\":{\"a\":2,\"b\":1},\"\xc3\xa7\":0}");
}

TEST(ManifestReading, RefusesMalformedDocuments) {
  const TestSigner signer;
  const std::string good = signer.signed_manifest(base_manifest());
  ASSERT_TRUE(verify_manifest(good, signer.public_key_hex()));

  const std::string huge = good + std::string(kMaxManifestBytes, ' ');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"truncated", good.substr(0, good.size() / 2)},
      {"not an object", "[1,2]"},
      {"garbage after the object", good + "x"},
      {"second object", good + "{}"},
      {"byte-order mark", "\xEF\xBB\xBF" + good},
      {"over the size cap", huge},
      {"duplicate top-level key",
       replace_once(good, R"("app":"client")", R"("app":"client","app":"client")")},
      {"duplicate package key",
       replace_once(good, R"("kind":"exe")", R"("kind":"exe","kind":"exe")")},
      {"duplicate key in a skipped member", replace_once(good, "{", R"({"x":{"a":1,"a":2},)")},
      {"missing schema", replace_once(good, R"("schema":1,)", "")},
      {"missing package url",
       replace_once(good, R"("url":"https://updates.example/setup.bin",)", "")},
      {"schema as a string", replace_once(good, R"("schema":1)", R"("schema":"1")")},
      {"schema negative", replace_once(good, R"("schema":1)", R"("schema":-1)")},
      {"schema with a fraction", replace_once(good, R"("schema":1)", R"("schema":1.0)")},
      {"schema with an exponent", replace_once(good, R"("schema":1)", R"("schema":1e0)")},
      {"schema above 32 bits", replace_once(good, R"("schema":1)", R"("schema":4294967296)")},
      {"app as a number", replace_once(good, R"("app":"client")", R"("app":5)")},
      {"app null", replace_once(good, R"("app":"client")", R"("app":null)")},
      {"packages as an object", replace_once(good, R"("packages":[)", R"("packages":{"p":)")},
      {"package as an array", replace_once(good, R"("packages":[{)", R"("packages":[[{)")},
      {"channel in capitals", replace_once(good, R"("stable")", R"("Stable")")},
      {"unknown channel", replace_once(good, R"("stable")", R"("nightly")")},
      {"unknown kind", replace_once(good, R"("kind":"exe")", R"("kind":"MSI")")},
      {"kind in capitals", replace_once(good, R"("kind":"exe")", R"("kind":"EXE")")},
      {"signature as a number",
       replace_once(good, R"("signatureHex":")", R"("signatureHex":5,"x":")")},
      {"signature null", replace_once(good, R"("signatureHex":")", R"("signatureHex":null,"x":")")},
      {"invalid UTF-8 in a string", replace_once(good, "client",
                                                 "cli\xff"
                                                 "ent")},
  };
  for (const auto& [name, text] : cases) {
    auto result = verify_manifest(text, signer.public_key_hex());
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().kind(), UpdateErrorKind::InvalidJson) << name;
  }
}

TEST(ManifestReading, AcceptsTheEdgesOfItsRules) {
  const TestSigner signer;
  auto max_schema = base_manifest();
  max_schema["schema"] = 4294967295ULL;
  const std::string text = signer.signed_manifest(max_schema);
  auto manifest = verify_manifest(text, signer.public_key_hex());
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->schema, 4294967295U);
  auto payload = signed_payload(*manifest);
  ASSERT_TRUE(payload);
  EXPECT_NE(payload->find(R"("schema":4294967295})"), std::string::npos);

  auto empty = base_manifest();
  empty["packages"] = nlohmann::json::array();
  auto no_packages = verify_manifest(signer.signed_manifest(empty), signer.public_key_hex());
  ASSERT_TRUE(no_packages);
  EXPECT_TRUE(no_packages->packages.empty());

  // Members the reader skips may be added after signing.
  auto extended = nlohmann::json::parse(signer.signed_manifest(base_manifest()));
  extended["comment"] = "added later";
  extended["packages"][0]["mirror"] = {"https://elsewhere"};
  EXPECT_TRUE(verify_manifest(extended.dump(2), signer.public_key_hex()));
}

TEST(ManifestSignature, AnyChangeToASignedMemberBreaksIt) {
  const TestSigner signer;
  const std::string good = signer.signed_manifest(base_manifest());
  const std::vector<std::pair<std::string_view, std::string_view>> edits = {
      {R"("schema":1)", R"("schema":2)"},
      {R"("channel":"stable")", R"("channel":"beta")"},
      {R"("app":"client")", R"("app":"viewer")"},
      {R"("platform":"linux")", R"("platform":"Linux")"},
      {R"("version":"0.2.0")", R"("version":"0.2.1")"},
      {R"("kind":"exe")", R"("kind":"nsis")"},
      {R"(setup.bin)", R"(setup.bim)"},
      {R"("sha256Hex":"aaaa)", R"("sha256Hex":"aaab)"},
  };
  for (const auto& [from, to] : edits) {
    auto result = verify_manifest(replace_once(good, from, to), signer.public_key_hex());
    ASSERT_FALSE(result) << to;
    EXPECT_EQ(result.error(), UpdateError::invalid_signature()) << to;
  }
  // Another key does not verify it either.
  const TestSigner other;
  EXPECT_EQ(verify_manifest(good, other.public_key_hex()).error(),
            UpdateError::invalid_signature());
}

TEST(ManifestSignature, SignatureTextRules) {
  const TestSigner signer;
  auto unsigned_manifest = base_manifest();
  const std::string good = signer.signed_manifest(unsigned_manifest);
  const std::string signature = nlohmann::json::parse(good)["signatureHex"];
  auto with_signature = [&](const std::string& text) {
    auto manifest = unsigned_manifest;
    manifest["signatureHex"] = text;
    return manifest.dump();
  };
  std::string upper = signature;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_TRUE(verify_manifest(with_signature(upper), signer.public_key_hex()));
  EXPECT_TRUE(verify_manifest(with_signature(" \t" + signature + "\n "), signer.public_key_hex()));

  const std::vector<std::string> refused = {
      "",
      "   ",
      signature.substr(0, 126),
      signature + "00",
      signature.substr(0, 127),
      signature.substr(0, 127) + "g",
  };
  for (const std::string& text : refused) {
    EXPECT_EQ(verify_manifest(with_signature(text), signer.public_key_hex()).error(),
              UpdateError::invalid_signature())
        << text.size();
  }
  // A missing or blank signature is reported before the key is looked at.
  EXPECT_EQ(verify_manifest(unsigned_manifest.dump(), "").error(),
            UpdateError::invalid_signature());
  EXPECT_EQ(verify_manifest(with_signature("  "), "zz").error(), UpdateError::invalid_signature());
  // A key problem comes before a signature of the wrong length.
  EXPECT_EQ(verify_manifest(with_signature("00"), "").error().kind(), UpdateErrorKind::Config);
}

TEST(PublicKey, TextRules) {
  const ConfigProblem blank_text = ConfigProblem::NoSigningKey;
  // Encodings that are not a usable point: y = p and y = p + 1 (not
  // canonical), x = 0 with the sign bit set, a y with no x, and the small-order
  // points of the curve (orders 1, 2, 4 and 8).
  const std::vector<std::pair<std::string, ConfigProblem>> cases = {
      {"", blank_text},
      {" \t\n", blank_text},
      {std::string(62, 'a'), ConfigProblem::KeyLength},
      {std::string(66, 'a'), ConfigProblem::KeyLength},
      {std::string(63, 'a'), ConfigProblem::KeyNotHex},
      {std::string(63, 'a') + "g", ConfigProblem::KeyNotHex},
      {"ed" + std::string(60, 'f') + "7f", ConfigProblem::KeyInvalid},
      {"ee" + std::string(60, 'f') + "7f", ConfigProblem::KeyInvalid},
      {"01" + std::string(60, '0') + "80", ConfigProblem::KeyInvalid},
      {"02" + std::string(62, '0'), ConfigProblem::KeyInvalid},
      {"01" + std::string(62, '0'), ConfigProblem::KeyInvalid},
      {"ec" + std::string(60, 'f') + "7f", ConfigProblem::KeyInvalid},
      {std::string(64, '0'), ConfigProblem::KeyInvalid},
      {std::string(62, '0') + "80", ConfigProblem::KeyInvalid},
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
       ConfigProblem::KeyInvalid},
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
       ConfigProblem::KeyInvalid},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
       ConfigProblem::KeyInvalid},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
       ConfigProblem::KeyInvalid},
  };
  for (const auto& [text, problem] : cases) {
    auto key = parse_public_key(text);
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error(), UpdateError::config(problem)) << text;
  }
  // The RFC 8032 test key, in either case and with blanks around it.
  const std::string rfc_key = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  EXPECT_TRUE(parse_public_key(rfc_key));
  EXPECT_TRUE(
      parse_public_key("  D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A\n"));
}

TEST(PublicKey, EmptyBuiltInKeyFailsClosed) {
  EXPECT_EQ(built_in_public_key(), "");
  EXPECT_EQ(update_public_key("  "), "");
  EXPECT_EQ(update_public_key(" abc "), "abc");
  const TestSigner signer;
  const auto result =
      verify_manifest(signer.signed_manifest(base_manifest()), update_public_key(""));
  ASSERT_FALSE(result);
  EXPECT_EQ(to_string(result.error()),
            "yapılandırma: güncelleme imza anahtarı yapılandırılmamış; imzasız güncelleme kapalı");
}

// --- Signatures that plain verification would take -------------------------

std::vector<std::uint8_t> bytes_of(std::string_view hex) {
  return *core::decode_hex(hex);
}

TEST(Ed25519, KnownAnswerOfRfc8032) {
  Ed25519PublicKey key;
  const auto raw = bytes_of("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  std::copy(raw.begin(), raw.end(), key.bytes.begin());
  const auto signature = bytes_of(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b4"
      "6bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(verify_ed25519(key, {}, signature));
  const std::vector<std::uint8_t> other_message = {'x'};
  EXPECT_FALSE(verify_ed25519(key, other_message, signature));
}

// Adds the group order L to the little-endian scalar in bytes 32..63.
std::vector<std::uint8_t> with_s_plus_order(std::vector<std::uint8_t> signature) {
  static const auto order =
      bytes_of("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + order[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum & 0xFF);
    carry = sum >> 8;
  }
  return signature;
}

TEST(Ed25519, NonCanonicalScalarIsRefused) {
  const TestSigner signer;
  const std::string message = "payload";
  const auto signature = bytes_of(signer.sign_hex(message));
  auto key = parse_public_key(signer.public_key_hex());
  ASSERT_TRUE(key);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(message.data()),
                                            message.size());
  EXPECT_TRUE(verify_ed25519(*key, bytes, signature));
  EXPECT_FALSE(verify_ed25519(*key, bytes, with_s_plus_order(signature)));
}

// Plain verification (OpenSSL alone), to show what the extra checks refuse.
bool openssl_accepts(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t> signature) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = pkey != nullptr && ctx != nullptr &&
                  EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(),
                                   message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

TEST(Ed25519, SmallOrderKeyAcceptsAnyMessageUnderPlainVerification) {
  // With the neutral element as key and as R, and S = 0, the verification
  // equation holds for every message.
  Ed25519PublicKey neutral;
  neutral.bytes[0] = 1;
  std::vector<std::uint8_t> signature(64, 0);
  signature[0] = 1;
  const std::vector<std::uint8_t> message = {'a', 'n', 'y'};
  ASSERT_TRUE(openssl_accepts(neutral.bytes, message, signature));
  EXPECT_FALSE(verify_ed25519(neutral, message, signature));

  // As a manifest, the key is refused before the signature is looked at.
  auto manifest = base_manifest();
  manifest["signatureHex"] = core::encode_hex(signature);
  EXPECT_EQ(verify_manifest(manifest.dump(), core::encode_hex(neutral.bytes)).error(),
            UpdateError::config(ConfigProblem::KeyInvalid));
}

// Signs `message` with R the neutral element: S = k * a mod L, where a is the
// signer's secret scalar and k = SHA-512(R || A || M). Valid by RFC 8032.
std::vector<std::uint8_t> sign_with_neutral_r(const std::vector<std::uint8_t>& seed,
                                              const std::vector<std::uint8_t>& public_key,
                                              const std::string& message) {
  std::vector<std::uint8_t> h(64);
  EVP_Digest(seed.data(), seed.size(), h.data(), nullptr, EVP_sha512(), nullptr);
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  std::vector<std::uint8_t> r(32, 0);
  r[0] = 1;
  std::vector<std::uint8_t> input = r;
  input.insert(input.end(), public_key.begin(), public_key.end());
  input.insert(input.end(), message.begin(), message.end());
  std::vector<std::uint8_t> k(64);
  EVP_Digest(input.data(), input.size(), k.data(), nullptr, EVP_sha512(), nullptr);

  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* a = BN_lebin2bn(h.data(), 32, nullptr);
  BIGNUM* kn = BN_lebin2bn(k.data(), 64, nullptr);
  const auto order_bytes =
      bytes_of("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  BIGNUM* order = BN_lebin2bn(order_bytes.data(), 32, nullptr);
  BIGNUM* s = BN_new();
  BN_mod_mul(s, kn, a, order, ctx);
  std::vector<std::uint8_t> signature = r;
  signature.resize(64);
  BN_bn2lebinpad(s, signature.data() + 32, 32);
  BN_free(s);
  BN_free(order);
  BN_free(kn);
  BN_free(a);
  BN_CTX_free(ctx);
  return signature;
}

TEST(Ed25519, SmallOrderRIsRefused) {
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  ASSERT_EQ(EVP_PKEY_keygen_init(kctx), 1);
  ASSERT_EQ(EVP_PKEY_keygen(kctx, &pkey), 1);
  EVP_PKEY_CTX_free(kctx);
  std::vector<std::uint8_t> seed(32), public_key(32);
  std::size_t length = 32;
  ASSERT_EQ(EVP_PKEY_get_raw_private_key(pkey, seed.data(), &length), 1);
  length = 32;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(pkey, public_key.data(), &length), 1);
  EVP_PKEY_free(pkey);

  auto manifest = base_manifest();
  auto parsed = parse_manifest(manifest.dump());
  ASSERT_TRUE(parsed);
  const std::string payload = *signed_payload(*parsed);
  const auto signature = sign_with_neutral_r(seed, public_key, payload);
  const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                              payload.size());
  ASSERT_TRUE(openssl_accepts(std::span<const std::uint8_t, 32>(public_key.data(), 32), message,
                              signature));
  manifest["signatureHex"] = core::encode_hex(signature);
  EXPECT_EQ(verify_manifest(manifest.dump(), core::encode_hex(public_key)).error(),
            UpdateError::invalid_signature());
}

TEST(UpdateErrorForms, DisplayAndDebug) {
  const std::vector<std::tuple<UpdateError, std::string, std::string>> cases = {
      {UpdateError::config(ConfigProblem::KeyLength), "yapılandırma: public key 32 bayt olmalı",
       "Config(\"public key 32 bayt olmalı\")"},
      {UpdateError::network("GET https://h/p: HTTP status 404"),
       "ağ: GET https://h/p: HTTP status 404", "Network(\"GET https://h/p: HTTP status 404\")"},
      {UpdateError::io_custom(IoErrorKind::NotFound, "paket dosyası yok"), "i/o: paket dosyası yok",
       "Io(IoError { kind: NotFound, message: \"paket dosyası yok\" })"},
      {UpdateError::io(std::make_error_code(std::errc::permission_denied), "open /x"),
       "i/o: open /x: Permission denied (os error 13)",
       "Io(IoError { kind: PermissionDenied, code: 13, message: \"open /x: Permission denied\" })"},
      {UpdateError::invalid_json(), "geçersiz JSON", "InvalidJson"},
      {UpdateError::invalid_signature(), "imza geçersiz veya eksik", "InvalidSignature"},
      {UpdateError::hash_mismatch(), "paket hash uyuşmuyor", "HashMismatch"},
      {UpdateError::no_package(), "uygun paket yok", "NoPackage"},
      {UpdateError::unsupported_platform(), "platform desteklenmiyor", "UnsupportedPlatform"},
  };
  for (const auto& [error, display, debug] : cases) {
    EXPECT_EQ(to_string(error), display);
    EXPECT_EQ(debug_string(error), debug);
  }
}

TEST(UpdateErrorForms, EveryConfigProblemHasItsText) {
  const std::vector<std::pair<ConfigProblem, std::string_view>> texts = {
      {ConfigProblem::EmptySource, "manifest kaynağı boş"},
      {ConfigProblem::PlainHttpSource,
       "manifest kaynağı düz http ile yalnızca yerel adresten okunabilir"},
      {ConfigProblem::RelativeSource, "manifest kaynağı mutlak bir yol olmalı"},
      {ConfigProblem::NoSigningKey,
       "güncelleme imza anahtarı yapılandırılmamış; imzasız güncelleme kapalı"},
      {ConfigProblem::KeyNotHex, "public key hex geçersiz"},
      {ConfigProblem::KeyLength, "public key 32 bayt olmalı"},
      {ConfigProblem::KeyInvalid, "public key geçersiz"},
  };
  for (const auto& [problem, text] : texts) {
    EXPECT_EQ(config_problem_text(problem), text);
    EXPECT_EQ(UpdateError::config(problem).text(), text);
  }
}

}  // namespace
}  // namespace ty::update
