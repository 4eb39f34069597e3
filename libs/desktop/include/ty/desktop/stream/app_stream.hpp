#pragma once
// The stream threads in the running application: the application port over
// the window framework and the one AppState, and the start of a session's
// client or viewer stream thread on the state's stream-thread slot (which
// stops the thread of the session before).
#include <memory>

#include "ty/desktop/app/app_state.hpp"
#include "ty/session/channel.hpp"
#include "ty/desktop/stream/stream_ports.hpp"
#include "ty/webview/app.hpp"

namespace ty::desktop::stream {

class AppStreamPort final : public StreamApp {
 public:
  // `clipboard` may be null (clipboard requests then fail as unavailable).
  AppStreamPort(webview::App app, std::shared_ptr<app::AppState> state,
                std::shared_ptr<SystemClipboard> clipboard);

  void emit(std::string_view event, std::string payload_json) override;
  void open_chat_on_activity() override;
  SystemClipboard* clipboard() override { return clipboard_.get(); }
  bool with_session_channel(const std::function<void(const SendSessionMessage&)>& work) override;
  void store_live_stats(const app::LiveStats& stats) override;
  // Replaces the grants of the viewer state; the view to show, or nothing in
  // the client role or with the viewer state's lock unusable.
  std::optional<std::string> update_viewer_grants(const protocol::Permissions& granted) override;

 private:
  webview::App app_;
  std::shared_ptr<app::AppState> state_;
  std::shared_ptr<SystemClipboard> clipboard_;
};

// Starts `run_client_stream` for the session of `link` on the default display,
// with the state's capture settings, switches, transfers and chat history.
// `screen` is the session's screen grant. False when the thread cannot start.
bool start_client_stream(const webview::App& app, const std::shared_ptr<app::AppState>& state,
                         std::shared_ptr<const session::ChannelLink> link, SharedFlag screen,
                         std::shared_ptr<SystemClipboard> clipboard);

// The same for `run_viewer_stream`.
bool start_viewer_stream(const webview::App& app, const std::shared_ptr<app::AppState>& state,
                         std::shared_ptr<const session::ChannelLink> link,
                         std::shared_ptr<SystemClipboard> clipboard);

}  // namespace ty::desktop::stream
