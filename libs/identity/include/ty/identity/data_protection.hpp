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
#include <system_error>
#include <vector>

#include "ty/crypto/crypto.hpp"

namespace ty::identity {

enum class ProtectionErrorKind : std::uint8_t {
  NoHomeFolder,          // the user's key cannot be located
  KeyIo,                 // the key file could not be opened, read or written (source)
  KeyNotRegularFile,     // the key's name holds something else than a file
  KeyNotPrivate,         // the key file is another user's, or others may read it
  KeyWrongSize,          // the key file does not hold 32 bytes
  KeyFolderIo,           // the key's folder could not be made or changed (source)
  KeyFolderNotOwned,     // the key's folder is not this user's folder
  SealFailed,            // the cipher failed while sealing
  TooShort,              // the blob is shorter than its header and tag
  NotProtectedData,      // the blob does not start as protected data of this system
  UnsupportedVersion,    // the blob is of a format version this system does not read
  OtherUserKey,          // the blob was made under another user key
  IntegrityCheckFailed,  // the blob was changed, or another purpose was given
};

struct ProtectionError {
  ProtectionErrorKind kind = ProtectionErrorKind::KeyIo;
  std::filesystem::path path;  // the key file or folder, where one is concerned
  std::error_code source;      // the system's error, for the two Io kinds
  std::uint8_t version = 0;    // for UnsupportedVersion
  bool operator==(const ProtectionError&) const = default;
};

// The error's text, e.g. "user key <path>: No such file or directory (os error 2)",
// "protected under another user key", "unsupported protection version 2".
[[nodiscard]] std::string describe(const ProtectionError& error);

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // The blob for the data.
  [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, ProtectionError> protect(
      std::span<const std::uint8_t> data, std::string_view purpose) const = 0;
  // The data back; the same purpose must be given.
  [[nodiscard]] virtual std::expected<ty::crypto::SecretBytes, ProtectionError> unprotect(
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
[[nodiscard]] std::expected<std::filesystem::path, ProtectionError> current_user_key_path();

}  // namespace ty::identity
