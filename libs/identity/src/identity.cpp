/*
 * Loads, creates, saves and uses the device's signing identity. Loading parses the JSON record,
 * recovers the seed, rebuilds the key pair and accepts it only if it gives the stored public key;
 * a missing file leads to a new identity that is saved before it is returned. A version 1 record,
 * which holds the seed as plain hex, is rewritten as version 2, which holds it protected. Local
 * copies of the seed are wiped as soon as the key or the protected text has been made from them.
 */
#include "ty/identity/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "ty/identity/data_protection.hpp"
#include "ty/protocol/display_id.hpp"
#include "json_text.hpp"
#include "private_file.hpp"
#include "ty/core/logging/log.hpp"
#include "ty/core/paths.hpp"
#include "ty/core/strict_json.hpp"

namespace ty::identity {
namespace {

constexpr std::string_view kIdentityTarget = "ty_authentication::identity";
// The purpose the seed is protected for; a blob made for another purpose does not open.
constexpr std::string_view kSeedPurpose = "Tessary device key";

// Takes the error number as an argument because a later system call may overwrite errno. The
// system category makes os_error_text add the number to the message.
std::error_code last_error(int error) {
  return {error, std::system_category()};
}

// The file's members as read or to be written, not yet checked beyond their JSON types. The
// version decides which of the two secret members counts: secret_key_hex for 1,
// secret_protected_hex for 2.
struct IdentityRecord {
  std::uint32_t version = 0;
  std::string display_id;
  std::string public_key_hex;
  std::string secret_key_hex;
  std::string secret_protected_hex;
  core::u128 created_unix_ms = 0;
};

// Stops at the first member that is missing or of the wrong type and returns that error. What the
// values mean is left to load_or_create_identity.
core::json::Result<IdentityRecord> parse_record(std::string_view text) {
  namespace json = core::json;
  auto root = json::parse(text);
  if (!root) return std::unexpected(root.error());
  auto obj = root->object("struct IdentityRecord");
  if (!obj) return std::unexpected(obj.error());
  IdentityRecord record;
  auto version = obj->required<std::uint32_t>("version");
  if (!version) return std::unexpected(version.error());
  auto display_id = obj->required<std::string>("display_id");
  if (!display_id) return std::unexpected(display_id.error());
  auto public_key = obj->required<std::string>("public_key_hex");
  if (!public_key) return std::unexpected(public_key.error());
  // Both secret members are optional because each version needs only one of them. An absent one
  // becomes empty text below.
  auto secret_key = obj->optional<std::string>("secret_key_hex");
  if (!secret_key) return std::unexpected(secret_key.error());
  auto secret_protected = obj->optional<std::string>("secret_protected_hex");
  if (!secret_protected) return std::unexpected(secret_protected.error());
  auto created = obj->required<core::u128>("created_unix_ms");
  if (!created) return std::unexpected(created.error());
  record.version = *version;
  record.display_id = std::move(*display_id);
  record.public_key_hex = std::move(*public_key);
  record.secret_key_hex = secret_key->value_or("");
  record.secret_protected_hex = secret_protected->value_or("");
  record.created_unix_ms = *created;
  return record;
}

// Written by hand to keep a fixed member order and to print the 128-bit time as a plain JSON
// number. The names must match those in parse_record, or a saved file could not be loaded again.
std::string pretty_record(const IdentityRecord& record) {
  std::string out = "{\n";
  out += "  \"version\": " + std::to_string(record.version) + ",\n";
  out += "  \"display_id\": " + json_string(record.display_id) + ",\n";
  out += "  \"public_key_hex\": " + json_string(record.public_key_hex) + ",\n";
  out += "  \"secret_key_hex\": " + json_string(record.secret_key_hex) + ",\n";
  out += "  \"secret_protected_hex\": " + json_string(record.secret_protected_hex) + ",\n";
  out += "  \"created_unix_ms\": " + core::u128_to_string(record.created_unix_ms) + "\n";
  out += "}";
  return out;
}

std::expected<std::string, AuthError> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(AuthError::identity_io(path, last_error(errno)));
  std::string bytes;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    // A signal may interrupt a read before any data arrives; that is no failure, so the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(AuthError::identity_io(path, last_error(errno)));
    // Zero bytes mean the end of the file. Shorter reads before that are normal and are simply
    // appended.
    if (n == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

// Temporary file beside the target, flushed to disk, then renamed over it, so
// that a crash leaves either the old file or the new one, never half of one.
std::expected<void, AuthError> write_file_atomically(const std::filesystem::path& path,
                                                     std::string_view bytes) {
  auto temp = write_private_temp_file(
      path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                          bytes.size()));
  if (!temp) return std::unexpected(AuthError::identity_io(path, last_error(temp.error())));
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    // Saved before unlink, which may change errno and so hide why the rename failed.
    const int error = errno;
    ::unlink(temp->c_str());
    return std::unexpected(AuthError::identity_io(path, last_error(error)));
  }
  // The rename changes the folder's entry, not the file's contents, so the folder has to be synced
  // too for the new name to survive a crash.
  sync_parent_folder(path);
  return {};
}

// Logs only public facts: the display ID, a fingerprint of the public key and the path. The seed
// must never be added here.
void log_identity(std::string_view message, const DeviceIdentity& identity,
                  const std::filesystem::path& path) {
  core::log_info(kIdentityTarget, message,
                 {{"display_id", ty::protocol::format_display_id(identity.display_id)},
                  {"fingerprint", ty::protocol::fingerprint_hex(identity.verifying_key())},
                  {"path", display_path(path)}});
}

// Saves before returning, so a caller never gets an identity that would be gone at the next start.
// If saving fails, the new key is dropped and the error returned.
std::expected<DeviceIdentity, AuthError> create_identity(const std::filesystem::path& path,
                                                         const DataProtection& protection) {
  DeviceIdentity identity = generate_identity();
  if (auto saved = save_identity(path, identity, protection); !saved)
    return std::unexpected(saved.error());
  log_identity("device identity created", identity, path);
  return identity;
}

}  // namespace

std::string_view identity_source_name(IdentitySource source) {
  return source == IdentitySource::Created ? "created" : "loaded";
}

std::expected<DeviceIdentity, AuthError> load_or_create_identity(
    const std::filesystem::path& path) {
  // The temporary protection object lives until the whole return expression is done, so the
  // reference stays valid for the call.
  return load_or_create_identity(path, *current_user_protection());
}

std::expected<DeviceIdentity, AuthError> load_or_create_identity(const std::filesystem::path& path,
                                                                 const DataProtection& protection) {
  // Only a file that is not there makes a new identity. Any other failure to
  // look at it (access denied, a broken folder) is reported: replacing the
  // identity would change the device's display ID for good.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    // ENOENT also covers a missing parent folder, which save_identity creates. If the file
    // vanishes after this check, read_file reports an error and no new identity is made.
    if (error == ENOENT) return create_identity(path, protection);
    return std::unexpected(AuthError::identity_io(path, last_error(error)));
  }

  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto record = parse_record(*bytes);
  if (!record)
    return std::unexpected(AuthError::identity_corrupt(core::json::describe(record.error())));
  // Checked before the other values are used, since the version decides how the seed is stored. A
  // version 3 file, for example, is refused and left as it is.
  if (record->version != 1 && record->version != 2) {
    return std::unexpected(
        AuthError::identity_corrupt("desteklenmeyen sürüm " + std::to_string(record->version)));
  }
  // The stored ID is checked and then used as it stands; it is not derived again from the key.
  if (!ty::protocol::is_stored_display_id(record->display_id)) {
    return std::unexpected(AuthError::identity_corrupt("geçersiz display_id"));
  }
  auto public_key = decode_key32(record->public_key_hex);
  if (!public_key) return std::unexpected(public_key.error());
  // Only the secret member belonging to the version is read. In a version 1 file without
  // secret_key_hex the text is empty, which cannot give 32 bytes, so loading fails.
  auto seed = record->version == 2 ? unprotect_secret(record->secret_protected_hex, protection)
                                   : decode_key32(record->secret_key_hex);
  if (!seed) return std::unexpected(seed.error());
  ty::crypto::SigningKey key = signing_key_from_seed(*seed);
  // The key has been built, so this copy of the seed is no longer needed. It is wiped before the
  // comparison, so the mismatch return leaves no copy behind either.
  ty::crypto::zeroize32(*seed);
  // The seed alone determines the public key, so a difference means that the two members do not
  // belong together, for example after a hand edit.
  if (key.verifying_key() != *public_key) {
    return std::unexpected(AuthError::identity_corrupt("açık anahtar gizli anahtarla eşleşmiyor"));
  }

  DeviceIdentity identity{std::move(key), record->created_unix_ms, std::move(record->display_id),
                          IdentitySource::Loaded};
  log_identity("device identity loaded", identity, path);
  // The upgrade keeps the key, display ID and creation time, and the source stays Loaded. If
  // saving fails, loading fails too; a failure before the rename leaves the version 1 file in
  // place, so the next start tries again.
  if (record->version == 1) {
    if (auto saved = save_identity(path, identity, protection); !saved)
      return std::unexpected(saved.error());
    core::log_info(kIdentityTarget, "device identity upgraded to protected storage",
                   {{"path", display_path(path)}});
  }
  return identity;
}

// Makes the identity in memory only; create_identity is what stores it.
DeviceIdentity generate_identity() {
  ty::crypto::Key32 seed = ty::crypto::random_key32();
  ty::crypto::SigningKey key = signing_key_from_seed(seed);
  ty::crypto::zeroize32(seed);
  // Has to come before the return, where the key is moved from.
  std::string display_id = ty::protocol::derive_display_id(key.verifying_key());
  return DeviceIdentity{std::move(key), core::unix_millis_u128(), std::move(display_id),
                        IdentitySource::Created};
}

std::expected<void, AuthError> save_identity(const std::filesystem::path& path,
                                             const DeviceIdentity& identity) {
  return save_identity(path, identity, *current_user_protection());
}

std::expected<void, AuthError> save_identity(const std::filesystem::path& path,
                                             const DeviceIdentity& identity,
                                             const DataProtection& protection) {
  // A bare file name has no parent path, and then there is no folder to make. The folder comes
  // first so that a failure here ends the save before the seed is copied.
  if (path.has_parent_path()) {
    if (const std::error_code ec = core::create_private_directories(path.parent_path())) {
      return std::unexpected(AuthError::identity_io(path.parent_path(), ec));
    }
  }
  ty::crypto::Key32 seed = identity.signing_key.seed_copy();
  auto protected_hex = protect_secret(seed, protection);
  // Wiped before the result is looked at, so success and failure both leave no copy in this
  // function.
  ty::crypto::zeroize32(seed);
  if (!protected_hex) return std::unexpected(protected_hex.error());

  IdentityRecord record;
  // Always the current version, whatever the identity was loaded from. The plain secret_key_hex is
  // never set here and so is written empty.
  record.version = 2;
  record.display_id = identity.display_id;
  record.public_key_hex = verifying_key_hex(identity);
  record.secret_protected_hex = std::move(*protected_hex);
  record.created_unix_ms = identity.created_unix_ms;
  return write_file_atomically(path, pretty_record(record));
}

// Gives two hex digits for each blob byte. In the Linux format a 32-byte seed makes 4 + 1 + 8 + 12
// + 32 + 16 = 73 bytes, so 146 digits.
std::expected<std::string, AuthError> protect_secret(const ty::crypto::Key32& seed,
                                                     const DataProtection& protection) {
  auto blob = protection.protect(seed, kSeedPurpose);
  // Every protection failure becomes IdentityCorrupt, even one in reading the user's key file; the
  // description in the text tells them apart. IdentityIo is kept for the identity's own file and
  // folder.
  if (!blob)
    return std::unexpected(AuthError::identity_corrupt("DPAPI koruma: " + describe(blob.error())));
  if (blob->empty()) return std::unexpected(AuthError::identity_corrupt("DPAPI boş çıktı"));
  return core::encode_hex(*blob);
}

// Reverses protect_secret and must use the same purpose, or the blob does not open. The caller
// gets a plain copy of the seed and has to wipe it, as load_or_create_identity does.
std::expected<ty::crypto::Key32, AuthError> unprotect_secret(std::string_view hex,
                                                             const DataProtection& protection) {
  auto decoded = core::decode_hex_trimmed(hex);
  if (!decoded)
    return std::unexpected(AuthError::identity_corrupt(core::describe(decoded.error())));
  const ty::crypto::SecretBytes blob(std::move(*decoded));
  auto plain = protection.unprotect(blob.bytes(), kSeedPurpose);
  if (!plain)
    return std::unexpected(AuthError::identity_corrupt("DPAPI açma: " + describe(plain.error())));
  if (plain->empty()) return std::unexpected(AuthError::identity_corrupt("DPAPI boş çıktı"));
  // The copy below fills a fixed 32-byte array: longer data would run past its end, and shorter
  // data would leave zeros in the key.
  if (plain->size() != 32)
    return std::unexpected(AuthError::identity_corrupt("korumalı anahtar 32 bayt değil"));
  ty::crypto::Key32 seed{};
  std::copy(plain->bytes().begin(), plain->bytes().end(), seed.begin());
  return seed;
}

// Reads both the public key and a version 1 seed, so its error texts do not say which of them was
// wrong.
std::expected<ty::crypto::Key32, AuthError> decode_key32(std::string_view hex) {
  auto decoded = core::decode_hex_trimmed(hex);
  if (!decoded)
    return std::unexpected(AuthError::identity_corrupt(core::describe(decoded.error())));
  const ty::crypto::SecretBytes bytes(std::move(*decoded));
  // Exactly 64 hex digits pass. With 62 digits there are only 31 bytes, and the key is refused
  // rather than filled up with a zero.
  if (bytes.size() != 32)
    return std::unexpected(AuthError::identity_corrupt("anahtar 32 bayt değil"));
  ty::crypto::Key32 key{};
  std::copy(bytes.bytes().begin(), bytes.bytes().end(), key.begin());
  return key;
}

// Loading and generating both build their key here, so the same seed gives the same key pair on
// either path. The caller still owns its seed and wipes it.
ty::crypto::SigningKey signing_key_from_seed(const ty::crypto::Key32& seed) {
  return ty::crypto::SigningKey::from_seed(seed);
}

// save_identity stores this text as public_key_hex, and loading compares it, once decoded, with
// the key rebuilt from the seed.
std::string verifying_key_hex(const DeviceIdentity& identity) {
  return core::encode_hex(identity.verifying_key());
}

// No prefix or length is added here, so a verifier needs exactly the same bytes.
ty::crypto::Signature64 sign_message(const DeviceIdentity& identity,
                                     std::span<const std::uint8_t> message) {
  return identity.signing_key.sign(message);
}

// For text such as a signing string; its bytes are signed without a terminating zero, as a
// string_view does not count one.
ty::crypto::Signature64 sign_message(const DeviceIdentity& identity, std::string_view message) {
  return identity.signing_key.sign(message);
}

}  // namespace ty::identity
