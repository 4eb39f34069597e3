#include "signing.hpp"

#include <stdexcept>
#include <vector>

#include <openssl/evp.h>

#include "ty/core/hex.hpp"
#include "ty/update/canonical_json.hpp"
#include "ty/update/manifest.hpp"

namespace ty::update::testing {

struct TestSigner::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

TestSigner::TestSigner() : key_(std::make_unique<Key>()) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  const bool ok =
      ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key_->pkey) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) throw std::runtime_error("Ed25519 key generation failed");
}

TestSigner::~TestSigner() = default;

std::string TestSigner::public_key_hex() const {
  std::vector<std::uint8_t> bytes(32);
  std::size_t length = bytes.size();
  if (EVP_PKEY_get_raw_public_key(key_->pkey, bytes.data(), &length) != 1) {
    throw std::runtime_error("no raw public key");
  }
  return core::encode_hex(bytes);
}

std::string TestSigner::sign_hex(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::vector<std::uint8_t> signature(64);
  std::size_t length = signature.size();
  const bool ok =
      ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
      EVP_DigestSign(ctx, signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("Ed25519 signing failed");
  return core::encode_hex(signature);
}

std::string TestSigner::signed_manifest(nlohmann::json manifest) const {
  manifest.erase("signatureHex");
  auto parsed = parse_manifest(manifest.dump());
  if (!parsed) throw std::runtime_error("test manifest does not parse");
  auto payload = signed_payload(*parsed);
  if (!payload) throw std::runtime_error("test manifest has no payload");
  manifest["signatureHex"] = sign_hex(*payload);
  return manifest.dump();
}

nlohmann::json one_package_manifest(std::string_view url, std::string_view sha256_hex,
                                    std::string_view version, std::string_view kind,
                                    std::string_view platform) {
  return {{"schema", 1},
          {"channel", "stable"},
          {"app", "client"},
          {"packages",
           {{{"platform", platform},
             {"version", version},
             {"kind", kind},
             {"url", url},
             {"sha256Hex", sha256_hex}}}}};
}

std::string sha256_hex(std::string_view bytes) {
  std::vector<std::uint8_t> digest(32);
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return core::encode_hex(digest);
}

}  // namespace ty::update::testing
