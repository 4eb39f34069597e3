#include "ty/session/api.hpp"

#include <array>
#include <utility>

#include "ty/core/logging/log.hpp"
#include "ty/core/strict_json.hpp"

namespace ty::session {
namespace {

namespace json = core::json;

constexpr std::string_view kSignalTarget = "ty_desktop::signal";

// Reads the whole text as one object and hands it to `read`; any failure,
// including one inside `read`, makes the answer unreadable.
template <class T, class Read>
std::optional<T> read_object(std::string_view text, Read read) {
  auto root = json::parse(text);
  if (!root) return std::nullopt;
  auto obj = root->object();
  if (!obj) return std::nullopt;
  return read(*obj);
}

// "permissions": each flag optional, absent reads as false, null refused.
std::optional<ty::protocol::Permissions> read_flags(const json::ObjectReader& obj) {
  ty::protocol::Permissions flags;
  for (const auto& field : ty::protocol::kPermissionFields) {
    auto value = obj.optional<bool>(field.name);
    if (!value) return std::nullopt;
    flags.*field.member = value->value_or(false);
  }
  return flags;
}

// A nested permission object: required, or absent reading as all false.
std::optional<ty::protocol::Permissions> read_flags_member(const json::ObjectReader& obj,
                                                           bool required) {
  const json::Value* value = obj.find("permissions");
  if (value == nullptr) {
    if (required) return std::nullopt;
    return ty::protocol::Permissions{};
  }
  auto nested = value->object();
  if (!nested) return std::nullopt;
  return read_flags(*nested);
}

// A string member that may be absent or null.
std::optional<std::optional<std::string>> nullable_string(const json::ObjectReader& obj,
                                                          std::string_view key) {
  auto value = obj.nullable<std::string>(key);
  if (!value) return std::nullopt;
  return *value;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string_view signal_error_name(SignalError error) {
  switch (error) {
    case SignalError::NotFound:
      return "NotFound";
    case SignalError::Offline:
      return "Offline";
    case SignalError::Busy:
      return "Busy";
    case SignalError::Unreachable:
      return "Unreachable";
    case SignalError::Rejected:
      return "Rejected";
    case SignalError::Expired:
      return "Expired";
    case SignalError::Forbidden:
      return "Forbidden";
    case SignalError::AuthRequired:
      return "AuthRequired";
    case SignalError::BadCredentials:
      return "BadCredentials";
    case SignalError::RateLimited:
      return "RateLimited";
  }
  return "Unreachable";
}

std::string json_body_text(const nlohmann::json& body) {
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_body_text(const nlohmann::ordered_json& body) {
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string_view signaling_base(std::string_view signaling_url, std::string_view api_url) {
  return signaling_url.empty() ? api_url : signaling_url;
}

std::string api_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url.append(path);
  return url;
}

bool is_valid_request_id(std::string_view text) {
  if (text.size() < 32 || text.size() > 36) return false;
  for (char c : text) {
    const bool ok =
        c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

std::string percent_encode_query_value(std::string_view value) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0f]);
    }
  }
  return out;
}

SignalError signal_error_from_status(std::uint16_t status, std::string_view body) {
  if (const auto error = read_error_body(body)) {
    static constexpr std::array<std::pair<std::string_view, SignalError>, 13> codes = {{
        {"not_found", SignalError::NotFound},
        {"offline", SignalError::Offline},
        {"busy", SignalError::Busy},
        {"rejected", SignalError::Rejected},
        {"expired", SignalError::Expired},
        {"reused", SignalError::Expired},
        {"invalid_token", SignalError::Expired},
        {"forbidden", SignalError::Forbidden},
        {"unauthorized", SignalError::AuthRequired},
        {"auth_required", SignalError::AuthRequired},
        {"rate_limit", SignalError::RateLimited},
        {"rate_limited", SignalError::RateLimited},
        {"locked", SignalError::RateLimited},
    }};
    for (const auto& [code, kind] : codes) {
      if (error->code == code) return kind;
    }
  }
  switch (status) {
    case 401:
      return SignalError::AuthRequired;
    case 403:
      return SignalError::Forbidden;
    case 404:
      return SignalError::NotFound;
    case 409:
      return SignalError::Busy;
    case 429:
      return SignalError::RateLimited;
    default:
      return SignalError::Unreachable;
  }
}

SignalError signal_error_from_transport(const networking::HttpError& error) {
  if (error.is_status())
    return signal_error_from_status(error.response.status, error.response.body);
  // The client's failure texts never carry a query string (the claim secret).
  core::log_info(kSignalTarget, "signal transport failed", {{"other", error.message}});
  return SignalError::Unreachable;
}

std::optional<InboxBody> read_inbox_body(std::string_view text) {
  return read_object<InboxBody>(
      text, [](const json::ObjectReader& obj) -> std::optional<InboxBody> {
        InboxBody body;
        const json::Value* request = obj.find("request");
        if (request == nullptr || request->is_null()) return body;
        auto item = request->object();
        if (!item) return std::nullopt;
        auto id = item->required<std::string>("requestId");
        auto label = item->required<std::string>("viewerLabel");
        auto created = item->required<core::u128>("createdUnixMs");
        if (!id || !label || !created) return std::nullopt;
        body.request = InboxItem{std::move(*id), std::move(*label), *created};
        return body;
      });
}

std::optional<CreateBody> read_create_body(std::string_view text) {
  return read_object<CreateBody>(text,
                                 [](const json::ObjectReader& obj) -> std::optional<CreateBody> {
                                   auto id = obj.required<std::string>("requestId");
                                   auto claim = obj.optional<std::string>("claimSecret");
                                   auto ready = obj.required<bool>("remoteDesktopReady");
                                   if (!id || !claim || !ready) return std::nullopt;
                                   return CreateBody{std::move(*id), claim->value_or(""), *ready};
                                 });
}

std::optional<StatusBody> read_status_body(std::string_view text) {
  return read_object<StatusBody>(
      text, [](const json::ObjectReader& obj) -> std::optional<StatusBody> {
        auto found = obj.required<bool>("found");
        auto status = obj.optional<std::string>("status");
        auto token = nullable_string(obj, "sessionToken");
        if (!found || !status || !token) return std::nullopt;
        return StatusBody{*found, status->value_or(""), std::move(*token)};
      });
}

std::optional<DecisionBody> read_decision_body(std::string_view text) {
  return read_object<
      DecisionBody>(text, [](const json::ObjectReader& obj) -> std::optional<DecisionBody> {
    auto session_id = nullable_string(obj, "sessionId");
    auto ticket = nullable_string(obj, "relayTicket");
    auto expires = obj.optional<core::u128>("expiresUnixMs");
    auto flags = read_flags_member(obj, false);
    if (!session_id || !ticket || !expires || !flags) return std::nullopt;
    return DecisionBody{std::move(*session_id), std::move(*ticket), expires->value_or(0), *flags};
  });
}

std::optional<LoginBody> read_login_body(std::string_view text) {
  return read_object<LoginBody>(text,
                                [](const json::ObjectReader& obj) -> std::optional<LoginBody> {
                                  auto token = obj.required<std::string>("token");
                                  if (!token) return std::nullopt;
                                  return LoginBody{std::move(*token)};
                                });
}

std::optional<RedeemBody> read_redeem_body(std::string_view text) {
  return read_object<RedeemBody>(
      text, [](const json::ObjectReader& obj) -> std::optional<RedeemBody> {
        auto session = obj.required_object("session");
        auto ticket = nullable_string(obj, "relayTicket");
        if (!session || !ticket) return std::nullopt;
        auto id = session->required<std::string>("sessionId");
        auto expires = session->required<core::u128>("expiresUnixMs");
        auto flags = read_flags_member(*session, false);
        if (!id || !expires || !flags) return std::nullopt;
        return RedeemBody{RedeemedBody{std::move(*id), *expires, *flags}, std::move(*ticket)};
      });
}

std::optional<SessionStatusBody> read_session_status_body(std::string_view text) {
  return read_object<SessionStatusBody>(
      text, [](const json::ObjectReader& obj) -> std::optional<SessionStatusBody> {
        auto found = obj.required<bool>("found");
        if (!found) return std::nullopt;
        SessionStatusBody body{*found, std::nullopt};
        const json::Value* session = obj.find("session");
        if (session == nullptr || session->is_null()) return body;
        auto flag = session->object();
        if (!flag) return std::nullopt;
        auto open = flag->required<bool>("open");
        if (!open) return std::nullopt;
        body.open = *open;
        return body;
      });
}

std::optional<PermissionsUpdateBody> read_permissions_update_body(std::string_view text) {
  return read_object<PermissionsUpdateBody>(
      text, [](const json::ObjectReader& obj) -> std::optional<PermissionsUpdateBody> {
        auto flags = read_flags_member(obj, true);
        if (!flags) return std::nullopt;
        return PermissionsUpdateBody{*flags};
      });
}

std::optional<ErrorBody> read_error_body(std::string_view text) {
  return read_object<ErrorBody>(text,
                                [](const json::ObjectReader& obj) -> std::optional<ErrorBody> {
                                  auto code = obj.required<std::string>("code");
                                  if (!code) return std::nullopt;
                                  return ErrorBody{std::move(*code)};
                                });
}

}  // namespace ty::session
