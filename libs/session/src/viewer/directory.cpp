#include "ty/session/viewer/directory.hpp"

#include "ty/protocol/display_id.hpp"
#include "ty/core/logging/log.hpp"
#include "ty/core/strict_json.hpp"
#include "ty/session/api.hpp"

namespace ty::session {
namespace {

constexpr std::string_view kDirectoryTarget = "ty_desktop::directory";

struct LookupResponse {
  bool found = false;
  bool online = false;
};

std::expected<LookupResponse, std::string> read_lookup_response(std::string_view text) {
  auto root = core::json::parse(text);
  if (!root) return std::unexpected(root.error());
  auto obj = root->object("struct LookupResponse");
  if (!obj) return std::unexpected(obj.error());
  auto found = obj->required<bool>("found");
  if (!found) return std::unexpected(found.error());
  auto online = obj->required<bool>("online");
  if (!online) return std::unexpected(online.error());
  return LookupResponse{*found, *online};
}

}  // namespace

LookupOutcome lookup_device(const ApiClient& api, std::string_view display_id) {
  if (api.base().empty()) return LookupOutcome::NotDispatched;
  if (!ty::protocol::normalize_display_id(display_id)) return LookupOutcome::NotFound;
  const nlohmann::json body = {{"displayId", std::string(display_id)}};
  auto answer = api.http().post_json(api.url("/v1/devices/lookup"), json_body_text(body));
  if (!answer) {
    core::log_info(kDirectoryTarget, "lookup request failed", {{"error", answer.error().message}});
    return LookupOutcome::Unreachable;
  }
  auto response = read_lookup_response(answer->body);
  if (!response) {
    core::log_info(kDirectoryTarget, "lookup response was not understood",
                   {{"error", response.error()}});
    return LookupOutcome::Unreachable;
  }
  if (!response->found) return LookupOutcome::NotFound;
  return response->online ? LookupOutcome::Online : LookupOutcome::Offline;
}

std::string register_presence(const ApiClient& api, const ty::identity::PresenceRecord& record) {
  if (api.base().empty()) return "unconfigured";
  auto body = ty::identity::presence_record_value(record);
  if (!body) {
    core::log_info(kDirectoryTarget, "presence request failed", {{"error", body.error()}});
    return "unreachable";
  }
  (*body)["appVersion"] = std::string(kPresenceAppVersion);
  auto answer = networking::post_json_with_retry(api.http(), api.url("/v1/devices/presence"),
                                                 json_body_text(*body));
  if (!answer) {
    core::log_info(kDirectoryTarget, "presence request failed",
                   {{"error", answer.error().message}});
    return "unreachable";
  }
  return answer->status == 200 ? "online" : "rejected";
}

}  // namespace ty::session
