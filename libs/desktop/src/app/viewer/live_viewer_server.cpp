// The viewer's server calls as the session library makes them.
#include "ty/desktop/app/viewer/viewer_server.hpp"
#include "ty/session/transport_selection.hpp"

#include <utility>

namespace ty::desktop::app {

namespace {

// The transport role of the viewer end.
constexpr std::uint8_t kViewerTransportRole = 2;

// Implements the viewer's server interface by forwarding each call to the session library with a
// client built for that call. Apart from the HTTP access it keeps nothing between calls, so the
// base address, the ids and the tickets have to be passed in every time.
class LiveViewerServer final : public ViewerServer {
 public:
  explicit LiveViewerServer(networking::HttpAccess http) : http_(std::move(http)) {}

  session::LookupOutcome lookup_device(std::string_view api_base,
                                       std::string_view display_id) override {
    return session::lookup_device(api(api_base), display_id);
  }
  std::expected<std::string, session::SignalError> operator_login(
      std::string_view base, std::string_view user_name, std::string_view password) override {
    return session::operator_login(api(base), user_name, password);
  }
  // The token is optional and is passed on as it is, so a request without an operator login takes
  // the same route.
  std::expected<session::CreatedRequest, session::SignalError> create_request(
      std::string_view base, std::string_view display_id, std::string_view viewer_label,
      std::optional<std::string_view> token) override {
    return session::create_request(api(base), display_id, viewer_label, token);
  }
  std::expected<session::RequestPoll, session::SignalError> poll_request(
      std::string_view base, std::string_view request_id, std::string_view claim_secret) override {
    return session::poll_request(api(base), request_id, claim_secret);
  }
  std::expected<session::SessionGrant, session::SignalError> redeem_session(
      std::string_view base, std::string_view request_id, std::string_view session_token,
      std::string_view viewer_public_hex) override {
    return session::redeem_session(api(base), request_id, session_token, viewer_public_hex);
  }
  // The result has two layers: an error means the question got no answer, while the boolean inside
  // is the answer. Testing the result alone does not tell whether the session is open.
  std::expected<bool, session::SignalError> fetch_session_open(
      std::string_view base, std::string_view session_id) override {
    return session::fetch_session_open(api(base), session_id);
  }
  // The ticket is not optional here, although relay_ticket_for may return none, so the caller has
  // to settle that case first.
  std::expected<void, session::SignalError> end_session(std::string_view base,
                                                        std::string_view session_id,
                                                        std::string_view relay_ticket) override {
    return session::end_session(api(base), session_id, relay_ticket);
  }
  bool establish_channel(std::string_view base, session::ChannelState& channel) override {
    // This end passes its own direction first and the client's second; swapping them would make
    // the viewer act as the client end.
    return session::establish_channel(api(base), channel, session::kViewerDirection,
                                      session::kClientDirection);
  }
  // The result of the selection is dropped and nothing is returned, so the caller does not learn
  // from this call which path was chosen.
  void select_transport(const session::RelayLink& holder, std::string_view relay_url,
                        std::string_view base, session::ChannelState& channel,
                        const std::optional<std::string>& ticket) override {
    (void)session::select_transport_path(holder, relay_url, api(base), channel,
                                         kViewerTransportRole, ticket);
  }

 private:
  // Copies the base address into a string of the client's own, so the client does not depend on
  // the caller's view. The client is a temporary that lives until the forwarded call returns.
  session::ApiClient api(std::string_view base) const { return {std::string(base), http_}; }

  networking::HttpAccess http_;
};

}  // namespace

// The class is local to this file, so callers get it through this function and see just the
// ViewerServer interface.
std::shared_ptr<ViewerServer> make_live_viewer_server(networking::HttpAccess http) {
  return std::make_shared<LiveViewerServer>(std::move(http));
}

}  // namespace ty::desktop::app
