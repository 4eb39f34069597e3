/*
 * Asks the device directory whether a display id is known and online, and announces this device to
 * it. Both calls reduce failures to a plain outcome, an enum value or a status word, and log the
 * details of a failed request. With an empty base address they return at once without sending
 * anything.
 */
#include "ty/session/viewer/directory.hpp"

#include "ty/protocol/display_id.hpp"
#include "ty/core/logging/log.hpp"
#include "ty/protocol/api/body_reader.hpp"
#include "ty/protocol/api/body_writer.hpp"
#include "ty/protocol/api/directory_bodies.hpp"
#include "ty/protocol/api/presence_bodies.hpp"
#include "ty/session/api.hpp"

namespace ty::session {
namespace {

constexpr std::string_view kDirectoryTarget = "ty_desktop::directory";

namespace api_body = ty::protocol::api;

}  // namespace

LookupOutcome lookup_device(const ApiClient& api, std::string_view display_id) {
  if (api.base().empty()) return LookupOutcome::NotDispatched;
  // A malformed id is answered here, without a request. The normalized form serves only as a
  // check; the body carries the id as it was given.
  if (!ty::protocol::normalize_display_id(display_id)) return LookupOutcome::NotFound;
  const api_body::LookupRequest body{std::string(display_id)};
  auto answer = api.http().post_json(api.url("/v1/devices/lookup"), api_body::write_body(body));
  if (!answer) {
    core::log_info(kDirectoryTarget, "lookup request failed", {{"error", answer.error().message}});
    // An answer with an error status can end up here as well as a lost connection, and so does an
    // unreadable body below; callers cannot tell these apart.
    return LookupOutcome::Unreachable;
  }
  auto response = api_body::read_body<api_body::LookupResponse>(answer->body);
  if (!response) {
    core::log_info(kDirectoryTarget, "lookup response was not understood",
                   {{"error", response.error().detail}});
    return LookupOutcome::Unreachable;
  }
  // Checked before the online flag, so an answer with found false and online true is still
  // NotFound.
  if (!response->found) return LookupOutcome::NotFound;
  return response->online ? LookupOutcome::Online : LookupOutcome::Offline;
}

std::string register_presence(const ApiClient& api, const ty::identity::PresenceRecord& record) {
  if (api.base().empty()) return "unconfigured";
  // The server keeps times of up to 64 bits; a later one is not sent.
  if (!record.timestamp_unix_ms.fits_u64()) {
    core::log_info(kDirectoryTarget, "presence request failed",
                   {{"error", "timestampUnixMs does not fit in 64 bits"}});
    return "unreachable";
  }
  // Filled by position: most neighbours are strings, so two swapped values would still compile.
  const api_body::PresenceRequest body{std::string(kPresenceAppVersion),
                                       record.device_name,
                                       record.display_id,
                                       record.nonce_hex,
                                       record.os_name,
                                       record.public_key_hex,
                                       record.signature_hex,
                                       record.timestamp_unix_ms};
  auto answer = networking::post_json_with_retry(api.http(), api.url("/v1/devices/presence"),
                                                 api_body::write_body(body));
  if (!answer) {
    core::log_info(kDirectoryTarget, "presence request failed",
                   {{"error", answer.error().message}});
    return "unreachable";
  }
  // Only status 200 counts as online; an answer that arrives with, say, 202 gives "rejected".
  return answer->status == 200 ? "online" : "rejected";
}

}  // namespace ty::session
