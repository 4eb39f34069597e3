#pragma once
// Everything the viewer role asks of the server and of the session channel,
// behind one interface: the live implementation makes the real requests;
// tests give scripted answers. Every call blocks on the network and is made
// with no lock held, except the two channel steps, whose callers hold the
// channel lock as the channel requires.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ty/networking/http_client.hpp"
#include "ty/session/api.hpp"
#include "ty/session/channel.hpp"
#include "ty/session/relay_link.hpp"
#include "ty/session/signal.hpp"
#include "ty/session/viewer/directory.hpp"

namespace ty::desktop::app {

class ViewerServer {
 public:
  virtual ~ViewerServer() = default;

  // Against the API base.
  virtual session::LookupOutcome lookup_device(std::string_view api_base,
                                               std::string_view display_id) = 0;
  // Against the signaling base.
  virtual std::expected<std::string, session::SignalError> operator_login(
      std::string_view base, std::string_view user_name, std::string_view password) = 0;
  virtual std::expected<session::CreatedRequest, session::SignalError> create_request(
      std::string_view base, std::string_view display_id, std::string_view viewer_label,
      std::optional<std::string_view> token) = 0;
  virtual std::expected<session::RequestPoll, session::SignalError> poll_request(
      std::string_view base, std::string_view request_id, std::string_view claim_secret) = 0;
  virtual std::expected<session::SessionGrant, session::SignalError> redeem_session(
      std::string_view base, std::string_view request_id, std::string_view session_token,
      std::string_view viewer_public_hex) = 0;
  virtual std::expected<bool, session::SignalError> fetch_session_open(
      std::string_view base, std::string_view session_id) = 0;
  virtual std::expected<void, session::SignalError> end_session(std::string_view base,
                                                                std::string_view session_id,
                                                                std::string_view relay_ticket) = 0;

  // The channel: one establishment step as the viewer (true in the step in
  // which the channel becomes encrypted), and the choice of the link that
  // carries it, stored in `holder`.
  virtual bool establish_channel(std::string_view base, session::ChannelState& channel) = 0;
  virtual void select_transport(const session::RelayLink& holder, std::string_view relay_url,
                                std::string_view base, session::ChannelState& channel,
                                const std::optional<std::string>& ticket) = 0;
};

// The real server, through `http`.
std::shared_ptr<ViewerServer> make_live_viewer_server(networking::HttpAccess http);

}  // namespace ty::desktop::app
