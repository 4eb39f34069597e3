// The device directory: presence registration and lookup.
#include "api.hpp"
#include "api_common.hpp"
#include "presence_body.hpp"
#include "ty/protocol/api/directory_bodies.hpp"
#include "ty/protocol/api/presence_bodies.hpp"
#include "ty/protocol/display_id.hpp"

namespace ty::server {

bool Api::device_online(const DeviceRecord& device, std::int64_t now) const {
  // Zero stands for a device that has not yet proved its presence. The window's last millisecond
  // still counts: with a window of 30000 and a last sight at 1000, the device is online up to
  // 31000.
  return device.last_seen_ms > 0 &&
         now - device.last_seen_ms <= static_cast<std::int64_t>(config_.online_window.count());
}

// The costly signature check runs here, without storage; what touches storage is handed to
// answer_after_changes and may run on another thread after this returns. The lambda therefore owns
// the proof and the body and holds nothing of `request`.
void Api::post_presence(const HttpRequest& request, Respond respond) {
  auto body = read_request_body<api_body::PresenceRequest>(request.body);
  if (!body) return respond(bad_request());
  const std::string signed_text = presence_signed_text(*body);

  auto proof = check_proof(presence_claim(*body), signed_text, request, "rejected");
  if (auto* answer = std::get_if<HttpResponse>(&proof)) return respond(std::move(*answer));

  answer_after_changes(
      [this, checked = std::get<CheckedProof>(std::move(proof)), body = std::move(*body)] {
        // Claimed in the same scope as the presence record, so a storage failure below drops the
        // nonce too and the device can send the same body again.
        auto claimed = claim_proof(checked, "rejected");
        if (auto* answer = std::get_if<HttpResponse>(&claimed)) return std::move(*answer);
        // Declared out here because record_presence gets a view into it. An absent version is
        // passed on as none, not as empty text.
        std::optional<std::string> version;
        if (body.app_version) version = clean_free_text(*body.app_version, 32);
        if (auto recorded = storage_.record_presence(
                checked.display_id, clean_free_text(body.device_name, 64),
                clean_free_text(body.os_name, 64),
                version ? std::optional<std::string_view>(*version) : std::nullopt, now_ms());
            !recorded) {
          return storage_failure("record presence", recorded.error());
        }
        return finish_proof(std::get<VerifiedProof>(claimed),
                            body_answer(200, api_body::PresenceAnswer{true}));
      },
      std::move(respond));
}

// A malformed ID, an unknown one and one without a recorded presence all get the same 200 with
// both flags false, so the answer does not tell them apart. Only a storage fault or an unreadable
// body is answered otherwise.
HttpResponse Api::post_lookup(const HttpRequest& request, const Params&) {
  auto body = read_request_body<api_body::LookupRequest>(request.body);
  if (!body) return bad_request();

  const api_body::LookupResponse unknown{false, false};
  // People type display IDs with spaces or dashes between the groups.
  const auto normalized = ty::protocol::normalize_display_id(body->display_id);
  if (!normalized) return body_answer(200, unknown);
  auto device = storage_.find_device(*normalized);
  if (!device) return storage_failure("find device", device.error());
  // A key bound at first sight without any proof of presence yet is not a device to reach.
  if (!*device || (*device)->last_seen_ms == 0) return body_answer(200, unknown);
  return body_answer(200, api_body::LookupResponse{true, device_online(**device, now_ms())});
}

}  // namespace ty::server
