#pragma once
// Protection of small secrets for the current user: what is protected here can
// be recovered only by the same user, and only for the same purpose.
//
// On Linux the secret is sealed with AES-256-GCM under a per-user 32-byte key
// kept in a 0600 file in a 0700 folder under the user's tessary folder. A
// protected blob is:
//   "TYDP" | version (1 byte, 1) | key id (8 bytes) | nonce (12 bytes) | ciphertext | tag (16
//   bytes)
// with the header and the purpose as associated data. The key id (the first
// eight bytes of SHA-256 of a label and the key) tells a blob made under another
// user key apart from a damaged one.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ty/crypto/crypto.hpp"

namespace ty::identity {

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // The blob for the data; errors are the platform's description.
  virtual std::expected<std::vector<std::uint8_t>, std::string> protect(
      std::span<const std::uint8_t> data, std::string_view purpose) const = 0;
  // The data back; the same purpose must be given.
  virtual std::expected<ty::crypto::SecretBytes, std::string> unprotect(
      std::span<const std::uint8_t> blob, std::string_view purpose) const = 0;
};

// The current user's protection, keyed by the user key file under the user's
// tessary folder (created on first protect).
std::unique_ptr<DataProtection> current_user_protection();

// Protection under the user key kept at key_file (created on first protect, its
// folder with mode 0700 and the file with 0600).
std::unique_ptr<DataProtection> user_key_protection(std::filesystem::path key_file);

// Where the current user's key file lives: $XDG_DATA_HOME (or ~/.local/share)
// /tessary/keys/user-protection.key. Nothing when no home folder is known.
std::expected<std::filesystem::path, std::string> current_user_key_path();

}  // namespace ty::identity
