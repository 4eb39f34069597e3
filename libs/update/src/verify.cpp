/*
 * Accepts a manifest only if its Ed25519 signature matches the given public key. verify_manifest
 * parses the text, rejects a blank signature, parses the key, rebuilds the signed bytes and
 * decodes the signature. verify_ed25519 then applies its own point and scalar checks before
 * OpenSSL verifies. The earliest failing step decides which error is returned.
 */
#include "ty/update/verify.hpp"

#include <algorithm>
#include <memory>

#include <openssl/evp.h>

#include "ed25519_checks.hpp"
#include "ty/core/hex.hpp"
#include "ty/core/text.hpp"
#include "ty/update/canonical_json.hpp"

namespace ty::update {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Copies without a length check, so the span must hold at least 32 bytes; both callers check the
// size first.
detail::Bytes32 first_32(std::span<const std::uint8_t> bytes) {
  detail::Bytes32 out{};
  std::copy_n(bytes.begin(), out.size(), out.begin());
  return out;
}

}  // namespace

std::expected<Ed25519PublicKey, UpdateError> parse_public_key(std::string_view key_text) {
  const std::string_view trimmed = core::trim_white_space(key_text);
  if (trimmed.empty()) {
    return std::unexpected(UpdateError::config(ConfigProblem::NoSigningKey));
  }
  auto bytes = core::decode_hex(trimmed);
  if (!bytes) return std::unexpected(UpdateError::config(ConfigProblem::KeyNotHex));
  if (bytes->size() != 32) return std::unexpected(UpdateError::config(ConfigProblem::KeyLength));
  Ed25519PublicKey key;
  key.bytes = first_32(*bytes);
  // Classifying the point here reports an unusable key as a configuration problem instead of a
  // signature that fails later.
  if (detail::classify_point(key.bytes) != detail::PointClass::Usable) {
    return std::unexpected(UpdateError::config(ConfigProblem::KeyInvalid));
  }
  return key;
}

bool verify_ed25519(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  // An Ed25519 signature is the point R followed by the scalar S, 32 bytes each.
  if (signature.size() != 64) return false;
  const detail::Bytes32 r = first_32(signature.first(32));
  const detail::Bytes32 s = first_32(signature.subspan(32));
  // Adding the group order to S would otherwise yield a second signature for the same message.
  if (!detail::is_canonical_scalar(s)) return false;
  if (detail::classify_point(key.bytes) != detail::PointClass::Usable) return false;
  if (detail::classify_point(r) != detail::PointClass::Usable) return false;

  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), key.bytes.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL supports it only
  // through the one-shot call below, without update calls.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match; a mismatch gives 0 and other errors may give negative values, so the
  // result must not be used as a plain boolean.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

std::expected<UpdateManifest, UpdateError> verify_manifest(std::string_view manifest_text,
                                                           std::string_view key_text) {
  auto manifest = parse_manifest(manifest_text);
  if (!manifest) return std::unexpected(manifest.error());
  const std::string_view signature_text = core::trim_white_space(manifest->signature_hex);
  // Tested before the key, so an unsigned manifest reports an invalid signature even when no key
  // is configured.
  if (signature_text.empty()) return std::unexpected(UpdateError::invalid_signature());
  auto key = parse_public_key(key_text);
  if (!key) return std::unexpected(key.error());
  // The signed bytes come from the parsed manifest, not the received text, so white space between
  // JSON tokens does not affect the signature.
  auto payload = signed_payload(*manifest);
  if (!payload) return std::unexpected(payload.error());
  auto signature = core::decode_hex(signature_text);
  if (!signature || signature->size() != 64) {
    return std::unexpected(UpdateError::invalid_signature());
  }
  const std::span<const std::uint8_t> message(
      reinterpret_cast<const std::uint8_t*>(payload->data()), payload->size());
  if (!verify_ed25519(*key, message, *signature)) {
    return std::unexpected(UpdateError::invalid_signature());
  }
  return manifest;
}

}  // namespace ty::update
