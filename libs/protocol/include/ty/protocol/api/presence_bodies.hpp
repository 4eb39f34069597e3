#pragma once
// The bodies in which a device speaks for itself with a signed presence record
// (inbox poll, presence registration) and the inbox's answer.
#include <optional>
#include <string>
#include <tuple>

#include "ty/core/u128.hpp"
#include "ty/protocol/api/body_table.hpp"

namespace ty::protocol::api {

// The client's signed statement that this device, holding this key, is present
// now; the whole body of an inbox poll (POST /v1/signaling/inbox), written in
// the record's own member order. The server keeps times of up to 64 bits.
struct PresenceRecord {
  std::string display_id;
  std::string public_key_hex;
  std::string device_name;
  std::string os_name;
  core::u128 timestamp_unix_ms = 0;
  std::string nonce_hex;
  std::string signature_hex;

  friend bool operator==(const PresenceRecord&, const PresenceRecord&) = default;

  static constexpr auto fields() {
    using R = PresenceRecord;
    return std::tuple{
        Field{"displayId", &R::display_id},
        Field{"publicKeyHex", &R::public_key_hex},
        Field{"deviceName", &R::device_name},
        Field{"osName", &R::os_name},
        Field{"timestampUnixMs", &R::timestamp_unix_ms, Rule::Required, {.max = kMaxUint64}},
        Field{"nonceHex", &R::nonce_hex},
        Field{"signatureHex", &R::signature_hex},
    };
  }
};

// POST /v1/devices/presence: the record's members and the application version,
// in ascending order of their names.
struct PresenceRequest {
  std::optional<std::string> app_version;
  std::string device_name;
  std::string display_id;
  std::string nonce_hex;
  std::string os_name;
  std::string public_key_hex;
  std::string signature_hex;
  core::u128 timestamp_unix_ms = 0;

  friend bool operator==(const PresenceRequest&, const PresenceRequest&) = default;

  static constexpr auto fields() {
    using R = PresenceRequest;
    return std::tuple{
        Field{"appVersion", &R::app_version, Rule::Optional},
        Field{"deviceName", &R::device_name},
        Field{"displayId", &R::display_id},
        Field{"nonceHex", &R::nonce_hex},
        Field{"osName", &R::os_name},
        Field{"publicKeyHex", &R::public_key_hex},
        Field{"signatureHex", &R::signature_hex},
        Field{"timestampUnixMs", &R::timestamp_unix_ms, Rule::Required, {.max = kMaxUint64}},
    };
  }
};

// The answer to a presence registration (never read by the client).
struct PresenceAnswer {
  bool online = true;

  static constexpr auto fields() { return std::tuple{Field{"online", &PresenceAnswer::online}}; }
};

// A request waiting in the inbox, as the server describes it.
struct InboxItem {
  std::string request_id;
  std::string viewer_label;
  core::u128 created_unix_ms = 0;

  friend bool operator==(const InboxItem&, const InboxItem&) = default;

  static constexpr auto fields() {
    return std::tuple{
        Field{"createdUnixMs", &InboxItem::created_unix_ms},
        Field{"requestId", &InboxItem::request_id},
        Field{"viewerLabel", &InboxItem::viewer_label},
    };
  }
};

// The answer to an inbox poll: the waiting request, or null.
struct InboxBody {
  std::optional<InboxItem> request;

  friend bool operator==(const InboxBody&, const InboxBody&) = default;

  static constexpr auto fields() {
    return std::tuple{Field{"request", &InboxBody::request, Rule::Nullable}};
  }
};

}  // namespace ty::protocol::api
