// The device directory: presence registration and lookup.
#include "api.hpp"
#include "api_common.hpp"
#include "presence_body.hpp"
#include "ty/protocol/display_id.hpp"

namespace ty::server {

bool Api::device_online(const DeviceRecord& device, std::int64_t now) const {
  return device.last_seen_ms > 0 &&
         now - device.last_seen_ms <= static_cast<std::int64_t>(config_.online_window.count());
}

HttpResponse Api::post_presence(const HttpRequest& request, const Params&) {
  auto parsed = parse_object_body(request.body);
  if (!parsed) return bad_request();
  const json::ObjectReader object(*parsed);
  auto body = read_presence_body(object);
  auto app_version = object.optional<std::string>("appVersion");
  if (!body || !app_version) return bad_request();

  auto proof = verify_proof(body->claim, presence_signed_text(*body), request, "rejected");
  if (auto* answer = std::get_if<HttpResponse>(&proof)) return std::move(*answer);
  const auto& verified = std::get<VerifiedProof>(proof);

  std::optional<std::string> version;
  if (*app_version) version = clean_free_text(**app_version, 32);
  if (auto recorded = storage_.record_presence(
          body->claim.display_id, clean_free_text(body->device_name, 64),
          clean_free_text(body->os_name, 64),
          version ? std::optional<std::string_view>(*version) : std::nullopt, now_ms());
      !recorded) {
    return storage_failure("record presence", recorded.error());
  }
  return finish_proof(verified, json_answer(200, {{"online", true}}));
}

HttpResponse Api::post_lookup(const HttpRequest& request, const Params&) {
  auto parsed = parse_object_body(request.body);
  if (!parsed) return bad_request();
  auto display_id = json::ObjectReader(*parsed).required<std::string>("displayId");
  if (!display_id) return bad_request();

  const nlohmann::json unknown = {{"found", false}, {"online", false}};
  // People type display IDs with spaces or dashes between the groups.
  const auto normalized = ty::protocol::normalize_display_id(*display_id);
  if (!normalized) return json_answer(200, unknown);
  auto device = storage_.find_device(*normalized);
  if (!device) return storage_failure("find device", device.error());
  // A key bound at first sight without any proof of presence yet is not a device to reach.
  if (!*device || (*device)->last_seen_ms == 0) return json_answer(200, unknown);
  return json_answer(200, {{"found", true}, {"online", device_online(**device, now_ms())}});
}

}  // namespace ty::server
