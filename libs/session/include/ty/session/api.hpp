#pragma once
// What the signaling, session and directory calls share: the SignalError kinds
// and how a failed request maps to one, the URL rule, the id rule,
// SessionGrant, and the readers of every answer body.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ty/session/client/client_state.hpp"
#include "ty/protocol/api/common_bodies.hpp"
#include "ty/protocol/api/directory_bodies.hpp"
#include "ty/protocol/api/presence_bodies.hpp"
#include "ty/protocol/api/request_bodies.hpp"
#include "ty/protocol/api/session_bodies.hpp"
#include "ty/core/time.hpp"
#include "ty/protocol/permissions_packet.hpp"
#include "ty/networking/http_client.hpp"

namespace ty::session {

enum class SignalError : std::uint8_t {
  NotFound = 0,
  Offline = 1,
  Busy = 2,
  Unreachable = 3,
  Rejected = 4,
  Expired = 5,
  Forbidden = 6,
  AuthRequired = 7,
  BadCredentials = 8,
  RateLimited = 9,
};

// The kind's name, which is also its diagnostic text ("RateLimited").
std::string_view signal_error_name(SignalError error);

// The session a decision or a redemption yields.
struct SessionGrant {
  std::string session_id;
  core::u128 expires_unix_ms = 0;
  std::optional<std::string> relay_ticket;
  ty::protocol::Permissions permissions;  // after the screen rule

  friend bool operator==(const SessionGrant&, const SessionGrant&) = default;
};

// The base of the signaling, login and session calls: signaling_url when it is
// not empty (white space counts as set), else api_url.
std::string_view signaling_base(std::string_view signaling_url, std::string_view api_url);

// The base with every trailing "/" removed, followed by the path.
std::string api_url(std::string_view base, std::string_view path);

// 32 to 36 bytes of hex digits (either case) and hyphens. Request and session
// ids are checked with it before they go into a URL path, so that an answer
// cannot steer a later request elsewhere.
bool is_valid_request_id(std::string_view text);

// RFC 3986 percent-encoding of a query value (unreserved bytes kept).
std::string percent_encode_query_value(std::string_view value);

// The kind of an error answer: its "code" first, else its status.
SignalError signal_error_from_status(std::uint16_t status, std::string_view body);
// Status errors as above; a transport failure is logged ("signal transport
// failed", without any query string) and gives Unreachable.
SignalError signal_error_from_transport(const networking::HttpError& error);

// Answer bodies, defined with the server's in ty/protocol/api. A reader gives
// nothing for an unreadable answer: not JSON, trailing text, a required member
// missing, a member twice, a wrong type.
using ty::protocol::api::CreateBody;
using ty::protocol::api::DecisionBody;
using ty::protocol::api::ErrorBody;
using ty::protocol::api::InboxBody;
using ty::protocol::api::LoginBody;
using ty::protocol::api::PermissionsUpdateBody;
using ty::protocol::api::RedeemBody;
using ty::protocol::api::RedeemedBody;
using ty::protocol::api::SessionFlag;
using ty::protocol::api::SessionStatusBody;
using ty::protocol::api::StatusBody;

std::optional<InboxBody> read_inbox_body(std::string_view text);
std::optional<CreateBody> read_create_body(std::string_view text);
std::optional<StatusBody> read_status_body(std::string_view text);
std::optional<DecisionBody> read_decision_body(std::string_view text);
std::optional<LoginBody> read_login_body(std::string_view text);
std::optional<RedeemBody> read_redeem_body(std::string_view text);
std::optional<SessionStatusBody> read_session_status_body(std::string_view text);
std::optional<PermissionsUpdateBody> read_permissions_update_body(std::string_view text);
std::optional<ErrorBody> read_error_body(std::string_view text);

}  // namespace ty::session
