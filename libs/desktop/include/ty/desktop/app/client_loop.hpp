#pragma once
// The client role's background loop: each round registers the device's
// presence (on refresh rounds), polls the inbox with a fresh proof, checks an
// accepted session with the server and against its expiry, advances its
// channel by one step, and once the channel is ready chooses the transport,
// sends the granted permissions to the viewer and starts the stream thread.
// Between rounds it sleeps 5, 2 or 1 s by activity.
//
// No lock of the application is held across a network request: the channel
// state is taken out of its slot for the handshake, transport selection and
// the permissions message, and put back only while the client state still
// holds the same session; the stream thread is started while the channel
// slot is locked, so that a disconnect that empties the slot after it always
// finds its stop flag.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "ty/desktop/app/app_state.hpp"
#include "ty/session/channel.hpp"
#include "ty/webview/app.hpp"

namespace ty::desktop::app {

// The channel steps the loop takes; the session library's by default.
struct ClientChannelSteps {
  std::function<bool(const session::ApiClient& api, session::ChannelState& channel,
                     std::optional<session::HandshakeRequest> request)>
      post_handshake;
  std::function<void(const session::RelayLink& holder, std::string_view relay_url,
                     const session::ApiClient& api, session::ChannelState& channel,
                     const std::optional<std::string>& ticket)>
      select_transport;
  std::function<bool(const session::ApiClient& api, session::ChannelState& channel,
                     const protocol::Permissions& permissions)>
      send_permissions;
};
ClientChannelSteps session_channel_steps();

struct ClientLoopDeps {
  // Wall-clock Unix milliseconds, 0 before 1970.
  std::function<core::u128()> unix_ms;
  // Waits the interval; false when the loop is asked to stop meanwhile.
  std::function<bool(std::chrono::seconds interval, const std::stop_token& stop)> sleep;
  ClientChannelSteps steps;
  // Starts the stream thread of the session (its stop flag goes into the
  // worker slot); false when it could not start.
  std::function<bool(std::shared_ptr<session::ChannelLink> link)> start_stream;
  webview::App app;
};
// The real clock, a sleep that wakes on stop, the session library's steps and
// the client stream thread of the application.
ClientLoopDeps default_client_loop_deps(webview::App app, std::shared_ptr<AppState> state);

class ClientLoop {
 public:
  ClientLoop(std::shared_ptr<AppState> state, ClientLoopDeps deps);

  // One round's work, without the sleep.
  void run_round();
  // The sleep after a round, by the activity level of the moment.
  std::chrono::seconds interval() const;
  // Rounds until stopped: work, sleep, next round.
  void run(const std::stop_token& stop);

  std::uint32_t round() const { return round_; }
  void next_round() { ++round_; }

 private:
  struct RoundBases {
    std::string api;
    std::string signaling;
    std::string relay_url;
    session::ApiClient signaling_api;
  };

  void presence_and_inbox(const RoundBases& bases, bool refresh);
  void session_step(const RoundBases& bases);
  void set_up_channel(const RoundBases& bases, const std::string& session_id);
  void end_session(const char* reason);
  void emit_status();

  std::shared_ptr<AppState> state_;
  ClientLoopDeps deps_;
  std::uint32_t round_ = 0;
};

// 5, 2 or 1 s for idle, a request pending, a session open.
std::chrono::seconds client_poll_interval(AppState& state);

}  // namespace ty::desktop::app
