#pragma once
// Verification of a signed update manifest.
//
//   auto manifest = ty::update::verify_manifest(text, key_hex);
//   if (!manifest) return std::unexpected(manifest.error());  // never trust it
//
// The signature is Ed25519 (RFC 8032) over the canonical text of the
// manifest's known members (signed_payload). Besides the checks of the RFC
// (the key decodes as a point, S below the group order, R recomputed and
// compared byte for byte), keys and R values of small order are refused: a
// small-order key would let one signature fit many messages.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "ty/update/manifest.hpp"
#include "ty/update/update_error.hpp"

namespace ty::update {

struct Ed25519PublicKey {
  std::array<std::uint8_t, 32> bytes{};
  bool operator==(const Ed25519PublicKey&) const = default;
};

// Config errors, in the order they are checked:
//   blank text   "güncelleme imza anahtarı yapılandırılmamış; imzasız güncelleme kapalı"
//   odd length or a non-hex character   "public key hex geçersiz"
//   not 32 bytes                        "public key 32 bayt olmalı"
//   not a point, or a small-order point "public key geçersiz"
[[nodiscard]] std::expected<Ed25519PublicKey, UpdateError> parse_public_key(
    std::string_view key_text);

// True when `signature` (64 bytes) is a valid signature of `message` by `key`
// under the rules above.
[[nodiscard]] bool verify_ed25519(const Ed25519PublicKey& key,
                                  std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t> signature);

// Parses the manifest (InvalidJson), requires a signature that is not blank
// (InvalidSignature, before the key is looked at), parses the key (Config),
// builds the signed text and checks the signature (InvalidSignature for a
// signature that is not 128 hex digits or does not verify). Only a verified
// manifest is ever returned.
[[nodiscard]] std::expected<UpdateManifest, UpdateError> verify_manifest(
    std::string_view manifest_text, std::string_view key_text);

// The key that verifies manifests when the configuration names none: fixed
// when the program is built (empty unless the build sets one).
std::string_view built_in_public_key();

// The configured key text trimmed when it is not blank, otherwise the
// built-in key.
std::string update_public_key(std::string_view configured_key_text);

}  // namespace ty::update
