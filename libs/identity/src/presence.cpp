/*
 * Builds and signs the record with which a device announces itself, and turns it into text or
 * JSON. sign_presence cleans the names, fills in the other fields, and signs the string that
 * presence_signing_string makes from them. The default device name comes from the environment
 * first, then from the system's host name, then from a fixed fallback. No state is kept between
 * calls.
 */
#include "ty/identity/presence.hpp"

#include <array>
#include <cstdlib>

#include "ty/crypto/crypto.hpp"
#include "ty/protocol/api/body_writer.hpp"
#include "platform/host_name.hpp"
#include "ty/core/text.hpp"

namespace ty::identity {
namespace {

// Treats a value that is not valid UTF-8 like an unset one, so the caller moves on to its next
// source.
std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !core::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string_view platform_os_name() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

std::string default_device_name() {
  return default_device_name(system_host_name());
}

// Takes the host name as an argument, so the order of choice can be exercised without the system
// call. The two environment variables win over it.
std::string default_device_name(const std::optional<std::string>& host_name) {
  if (auto name = unicode_env("COMPUTERNAME")) return *name;
  if (auto name = unicode_env("HOSTNAME")) return *name;
  // Shells set HOSTNAME without exporting it: programs started from them see none.
  if (host_name && !host_name->empty() && core::is_valid_utf8(*host_name)) {
    return *host_name;
  }
  return std::string(kDefaultDeviceName);
}

// Trims after cleaning, so white space at either end of what clean_chars keeps is removed as well.
std::string clean_text_field(std::string_view text) {
  const std::string kept = core::clean_chars(text, 64);
  return std::string(core::trim_white_space(kept));
}

PresenceRecord sign_presence(const DeviceIdentity& identity, std::string_view device_name,
                             std::string_view os_name, core::u128 timestamp_unix_ms) {
  std::array<std::uint8_t, 16> nonce{};
  ty::crypto::fill_random(nonce);
  PresenceRecord record;
  record.nonce_hex = core::encode_hex(nonce);
  // The cleaned names are what gets signed. Signing the raw arguments would give a signature that
  // does not match the record.
  record.device_name = clean_text_field(device_name);
  record.os_name = clean_text_field(os_name);
  record.display_id = identity.display_id;
  record.public_key_hex = verifying_key_hex(identity);
  record.timestamp_unix_ms = timestamp_unix_ms;
  // All fields that the signing string reads must be set by now; a later change to one of them
  // would invalidate the signature.
  const ty::crypto::Signature64 signature = sign_message(identity, presence_signing_string(record));
  record.signature_hex = core::encode_hex(signature);
  return record;
}

// Leaves out signature_hex, so the same string can be rebuilt from a finished record to verify it.
std::string presence_signing_string(const PresenceRecord& record) {
  return ty::protocol::presence_signing_string(record.display_id, record.public_key_hex,
                                               record.device_name, record.os_name,
                                               record.timestamp_unix_ms, record.nonce_hex);
}

std::string serialize_presence_record(const PresenceRecord& record) {
  return ty::protocol::api::write_body(record);
}

std::string_view to_text(PresenceValueError error) {
  switch (error) {
    case PresenceValueError::TimestampTooLarge:
      return "timestampUnixMs does not fit in 64 bits";
  }
  return "timestampUnixMs does not fit in 64 bits";
}

std::expected<nlohmann::json, PresenceValueError> presence_record_value(
    const PresenceRecord& record) {
  // UINT64_MAX itself, 18446744073709551615, still passes; one more is refused. This keeps the
  // narrowing cast below lossless.
  if (record.timestamp_unix_ms > core::u128{UINT64_MAX}) {
    return std::unexpected(PresenceValueError::TimestampTooLarge);
  }
  nlohmann::json value = nlohmann::json::object();
  value["displayId"] = record.display_id;
  value["publicKeyHex"] = record.public_key_hex;
  value["deviceName"] = record.device_name;
  value["osName"] = record.os_name;
  value["timestampUnixMs"] = static_cast<std::uint64_t>(record.timestamp_unix_ms);
  value["nonceHex"] = record.nonce_hex;
  value["signatureHex"] = record.signature_hex;
  return value;
}

}  // namespace ty::identity
