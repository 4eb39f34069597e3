/*
 * Ties the stream loops to the application's shared state. AppStreamPort carries events, live
 * stats and grant changes from a stream to the app, and lends out the session channel for sending.
 * The two start functions pair such a port with a ChannelLinkPort and hand both to a stream
 * thread, whose callback shares ownership of them and of the state, so they outlive the starting
 * call.
 */
#include "ty/desktop/stream/app_stream.hpp"

#include "ty/desktop/app/chat_window.hpp"
#include "ty/desktop/app/hooks.hpp"
#include "ty/desktop/stream/channel_link_port.hpp"
#include "ty/desktop/stream/client_stream.hpp"
#include "ty/desktop/stream/viewer_stream.hpp"
#include "ty/input_control/injector.hpp"
#include "ty/screen_capture/capturer.hpp"

namespace ty::desktop::stream {

AppStreamPort::AppStreamPort(webview::App app, std::shared_ptr<app::AppState> state,
                             std::shared_ptr<SystemClipboard> clipboard)
    : app_(std::move(app)), state_(std::move(state)), clipboard_(std::move(clipboard)) {}

void AppStreamPort::emit(std::string_view event, std::string payload_json) {
  app_.emit_json(event, std::move(payload_json));
}

void AppStreamPort::open_chat_on_activity() {
  app::open_chat_on_activity(app_);
}

bool AppStreamPort::with_session_channel(
    const std::function<void(const SendSessionMessage&)>& work) {
  auto channel = state_->channel.lock();
  // The tests must stay in this order, as each one dereferences what the one before it proved
  // present. False means that work was not called.
  if (!channel || !**channel || !(**channel)->key) return false;
  session::ChannelState& open = ***channel;
  const session::ApiClient api = state_->signaling_api();
  const std::string_view own = app::role_name(state_->role);
  // The callback refers to locals and to the channel under its lock, which is held until work
  // returns. So work must not keep the callback for later or lock the channel again.
  work([&](std::span<const std::uint8_t> message) {
    return session::send_channel_message(api, open, own, message);
  });
  // True says only that work ran; whether a message went out is known from the callback's own
  // result.
  return true;
}

void AppStreamPort::store_live_stats(const app::LiveStats& stats) {
  std::lock_guard lock(state_->live_stats_mutex);
  state_->live_stats = stats;
}

std::optional<std::string> AppStreamPort::update_viewer_grants(
    const protocol::Permissions& granted) {
  // The guard is held through both the grant update and the building of the view, so the returned
  // JSON shows these grants. Without a viewer nothing changes.
  auto viewer = app::lock_viewer_state(*state_);
  if (!viewer) return std::nullopt;
  (*viewer)->granted = {granted.mouse,     granted.keyboard, granted.files,
                        granted.clipboard, granted.chat,     granted.admin};
  return app::to_json_text(app::build_viewer_view(**viewer, app::ViewStatus::SessionOpen));
}

namespace {

SessionSwitches state_switches(const app::AppState& state, SharedFlag screen) {
  // The values are matched by position, so this order must follow the fields of SessionSwitches.
  return {state.mouse_enabled,     state.keyboard_enabled, state.files_enabled,
          state.clipboard_enabled, state.chat_enabled,     std::move(screen)};
}

}  // namespace

bool start_client_stream(const webview::App& app, const std::shared_ptr<app::AppState>& state,
                         std::shared_ptr<const session::ChannelLink> link, SharedFlag screen,
                         std::shared_ptr<SystemClipboard> clipboard) {
  auto port = std::make_shared<AppStreamPort>(app, state, std::move(clipboard));
  // The direction given is the sending one; ChannelLinkPort derives the opposite one for
  // receiving, so the client reads what the viewer sends.
  auto channel = std::make_shared<ChannelLinkPort>(std::move(link), state->signaling_api(),
                                                   session::kClientDirection);
  return app::start_stream_thread(
      *state, [state, port, channel, screen = std::move(screen)](app::SharedFlag stop) {
        ClientStreamInputs inputs;
        inputs.app = port;
        inputs.channel = channel;
        inputs.capture = state->capture;
        inputs.switches = state_switches(*state, screen);
        inputs.transfers = state->transfers;
        inputs.chat = state->chat;
        inputs.stop = std::move(stop);
        // The capturer and injector are made when the callback runs, not before the thread is
        // started, and the stream then owns them.
        inputs.capturer = screen_capture::make_screen_capturer();
        inputs.injector = input_control::make_input_injector();
        run_client_stream(std::move(inputs));
      });
}

bool start_viewer_stream(const webview::App& app, const std::shared_ptr<app::AppState>& state,
                         std::shared_ptr<const session::ChannelLink> link,
                         std::shared_ptr<SystemClipboard> clipboard) {
  auto port = std::make_shared<AppStreamPort>(app, state, std::move(clipboard));
  auto channel = std::make_shared<ChannelLinkPort>(std::move(link), state->signaling_api(),
                                                   session::kViewerDirection);
  return app::start_stream_thread(*state, [state, port, channel](app::SharedFlag stop) {
    // These inputs are positional too. The viewer has no screen switch of its own, hence the null
    // flag.
    run_viewer_stream({port, channel, state_switches(*state, nullptr), state->transfers,
                       state->chat, std::move(stop), StreamClock{}});
  });
}

}  // namespace ty::desktop::stream
