#pragma once
// The device identity: a long-lived Ed25519 key pair kept in
// device-identity.json with its seed protected for the current user, and the
// nine-digit display ID derived once from the public key and then stored.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "ty/crypto/crypto.hpp"
#include "ty/identity/errors.hpp"
#include "ty/core/time.hpp"

namespace ty::identity {

class DataProtection;

enum class IdentitySource : std::uint8_t { Created, Loaded };

// "created" or "loaded".
std::string_view identity_source_name(IdentitySource source);

// Move-only; its seed is wiped when it is dropped.
struct DeviceIdentity {
  ty::crypto::SigningKey signing_key;
  core::u128 created_unix_ms = 0;
  std::string display_id;
  IdentitySource source = IdentitySource::Created;

  const ty::crypto::Key32& verifying_key() const { return signing_key.verifying_key(); }
};

// Loads the identity at path, or creates and saves a new one when the file
// does not exist. Any other failure is returned: a file that is there but
// cannot be read or used is never replaced.
[[nodiscard]] std::expected<DeviceIdentity, AuthError> load_or_create_identity(
    const std::filesystem::path& path);
std::expected<DeviceIdentity, AuthError> load_or_create_identity(const std::filesystem::path& path,
                                                                 const DataProtection& protection);

// A fresh key pair with its display ID and the current time; source Created.
DeviceIdentity generate_identity();

// Writes the current (version 2) file atomically with mode 0600.
[[nodiscard]] std::expected<void, AuthError> save_identity(const std::filesystem::path& path,
                                                           const DeviceIdentity& identity);
[[nodiscard]] std::expected<void, AuthError> save_identity(const std::filesystem::path& path,
                                                           const DeviceIdentity& identity,
                                                           const DataProtection& protection);

// The seed protected for the current user, as lower-case hex, and back.
[[nodiscard]] std::expected<std::string, AuthError> protect_secret(
    const ty::crypto::Key32& seed, const DataProtection& protection);
[[nodiscard]] std::expected<ty::crypto::Key32, AuthError> unprotect_secret(
    std::string_view hex, const DataProtection& protection);

// Hex text of exactly 32 bytes (white space around it is trimmed).
[[nodiscard]] std::expected<ty::crypto::Key32, AuthError> decode_key32(std::string_view hex);

ty::crypto::SigningKey signing_key_from_seed(const ty::crypto::Key32& seed);

// 64 lower-case hex digits of the identity's verifying key.
std::string verifying_key_hex(const DeviceIdentity& identity);

// Ed25519 signature of the bytes as given, with the identity's key.
ty::crypto::Signature64 sign_message(const DeviceIdentity& identity,
                                     std::span<const std::uint8_t> message);
ty::crypto::Signature64 sign_message(const DeviceIdentity& identity, std::string_view message);

}  // namespace ty::identity
