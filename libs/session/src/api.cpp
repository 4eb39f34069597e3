/*
 * Turns the signaling API's answers into typed bodies and its failures into a SignalError, and
 * builds the texts that go into request addresses. The body readers share one template, so an
 * unreadable answer reaches the caller as an empty optional. A failed request enters at
 * signal_error_from_transport; when the server did answer, its body is read for an error code
 * before the status number is consulted. Nothing here keeps state between calls.
 */
#include "ty/session/api.hpp"

#include <array>
#include <utility>

#include "ty/core/logging/log.hpp"
#include "ty/protocol/api/body_reader.hpp"

namespace ty::session {
namespace {

constexpr std::string_view kSignalTarget = "ty_desktop::signal";

// The answer read through its body table; nothing when it is unreadable.
template <class T>
std::optional<T> read_answer(std::string_view text) {
  // The reason a body could not be read is dropped here; callers can tell only readable from
  // unreadable.
  auto body = ty::protocol::api::read_body<T>(text);
  if (!body) return std::nullopt;
  return std::move(*body);
}

// Compares ASCII ranges directly, so the locale plays no part and the bytes of a UTF-8 letter such
// as "ç" are never taken for letters.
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

// The result is a view of one of the two arguments and is valid only as long as that string is.
std::string_view signaling_base(std::string_view signaling_url, std::string_view api_url) {
  return signaling_url.empty() ? api_url : signaling_url;
}

// The path must bring its own leading slash: "base//" and "/v1/x" give "base/v1/x", but "v1/x"
// would give "basev1/x".
std::string api_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url.append(path);
  return url;
}

// The bounds admit 32 bare hex digits as well as the 36-character form with four hyphens. The
// alphabet has no '/', '?', '%' or '.', so an id that passes can stand in a path unencoded.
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
    // Where char is signed, a byte such as 0xC3 would be negative and the shift below would index
    // before the digit table. Unsigned, it gives 12 and 3, hence "%C3".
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

// A known code in the body outranks the status: a 409 with "expired" gives Expired, while a 409
// with an unknown code or an unreadable body gives Busy.
SignalError signal_error_from_status(std::uint16_t status, std::string_view body) {
  if (const auto error = read_error_body(body)) {
    // The array length must equal the number of entries. Spare pairs would hold an empty code,
    // which an empty code from the server would match.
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
  // A status not listed, such as 500, counts as Unreachable. No code or status gives
  // BadCredentials; a 401 becomes AuthRequired.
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
  return read_answer<InboxBody>(text);
}

std::optional<CreateBody> read_create_body(std::string_view text) {
  return read_answer<CreateBody>(text);
}

std::optional<StatusBody> read_status_body(std::string_view text) {
  return read_answer<StatusBody>(text);
}

std::optional<DecisionBody> read_decision_body(std::string_view text) {
  return read_answer<DecisionBody>(text);
}

std::optional<LoginBody> read_login_body(std::string_view text) {
  return read_answer<LoginBody>(text);
}

std::optional<RedeemBody> read_redeem_body(std::string_view text) {
  return read_answer<RedeemBody>(text);
}

std::optional<SessionStatusBody> read_session_status_body(std::string_view text) {
  return read_answer<SessionStatusBody>(text);
}

std::optional<PermissionsUpdateBody> read_permissions_update_body(std::string_view text) {
  return read_answer<PermissionsUpdateBody>(text);
}

std::optional<ErrorBody> read_error_body(std::string_view text) {
  return read_answer<ErrorBody>(text);
}

}  // namespace ty::session
