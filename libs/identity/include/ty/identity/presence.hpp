#pragma once
// PresenceRecord: the client's signed statement that this device, holding this
// key, is present now. Made fresh for one request and then dropped.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ty/identity/identity.hpp"
#include "ty/protocol/api/presence_bodies.hpp"
#include "ty/protocol/signed_text.hpp"
#include "ty/core/time.hpp"

namespace ty::identity {

inline constexpr std::string_view kDefaultDeviceName = "Bu bilgisayar";

// The record and its JSON form are defined with the other API bodies.
using PresenceRecord = ty::protocol::api::PresenceRecord;

// The name of the operating system this build runs on ("linux", "windows", ...).
std::string_view platform_os_name();

// COMPUTERNAME when set and valid UTF-8 (even empty), else HOSTNAME by the
// same rule, else the system's host name when it is valid UTF-8 and not
// empty, else "Bu bilgisayar".
std::string default_device_name();
// The same with the system's host name given (none: the system has none).
std::string default_device_name(const std::optional<std::string>& host_name);

// Drops control characters, keeps at most 64 characters, trims white space.
std::string clean_text_field(std::string_view text);

// A fresh nonce, the cleaned names, the identity's display ID and key, signed.
PresenceRecord sign_presence(const DeviceIdentity& identity, std::string_view device_name,
                             std::string_view os_name, core::u128 timestamp_unix_ms);

// The text that the record's signature covers, rebuilt from its members.
std::string presence_signing_string(const PresenceRecord& record);

// Text form: the record as one JSON object in its own member order (displayId,
// publicKeyHex, deviceName, osName, timestampUnixMs, nonceHex, signatureHex).
std::string serialize_presence_record(const PresenceRecord& record);

// Object form: a JSON object to which callers add members of their own; printed,
// its members come out sorted by name. Refused for a time beyond 64 bits.
enum class PresenceValueError : std::uint8_t { TimestampTooLarge };

// "timestampUnixMs does not fit in 64 bits".
std::string_view to_text(PresenceValueError error);

[[nodiscard]] std::expected<nlohmann::json, PresenceValueError> presence_record_value(
    const PresenceRecord& record);

}  // namespace ty::identity
