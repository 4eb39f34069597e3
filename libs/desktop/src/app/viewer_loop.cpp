// The viewer's background loop. Each round: poll the open request and, once
// the remote user accepted, redeem the session with a fresh key; then, while
// a session is recorded, ask the server whether it is open, take one step of
// the channel handshake and, in the round the channel is ready, choose the
// link and start the stream thread; tear the session down when the server
// reports it closed. Requests are made with no lock held: the channel state
// is taken out of its slot while its handshake step and the link choice run,
// and put back afterwards.
#include "ty/desktop/app/viewer/viewer_loop.hpp"

#include <condition_variable>
#include <mutex>

#include "ty/core/logging/log.hpp"
#include "ty/desktop/app/client_session.hpp"
#include "ty/desktop/app/events.hpp"
#include "ty/desktop/app/hooks.hpp"
#include "ty/desktop/app/session_ticket.hpp"
#include "ty/desktop/app/signal_text.hpp"
#include "ty/desktop/capture_settings.hpp"
#include "ty/desktop/stream/app_stream.hpp"
#include "ty/session/e2e_crypto.hpp"

namespace ty::desktop::app {

namespace {

constexpr const char* kLogTarget = "ty_desktop";

void emit_view(const webview::App& app, const std::optional<ViewerStateView>& view) {
  if (view) emit_viewer_status(app, *view);
}

std::optional<ViewerStateView> view_or_mapped(ViewResult result) {
  if (!result) {
    (void)map_viewer_error(result.error());
    return std::nullopt;
  }
  return std::move(*result);
}

// Steps 2 and 3: the open request's answer, and the redeem when it carries a
// session token.
void request_step(const webview::App& app, AppState& state, ViewerServer& server,
                  const std::string& base) {
  std::string request_id;
  std::string claim;
  {
    auto viewer = lock_viewer_state(state);
    if (!viewer) return;
    auto open = open_request_id((*viewer)->book);
    if (!open) return;
    request_id = std::move(*open);
    claim = (*viewer)->claim_secret.value_or("");
  }
  auto poll = server.poll_request(base, request_id, claim);
  if (!poll) return;
  if (!poll->session_token) {
    std::optional<ViewerStateView> view;
    {
      auto viewer = lock_viewer_state(state);
      if (!viewer) return;
      auto changed = update_request_status(**viewer, request_id, poll->status);
      if (!changed) {
        (void)map_viewer_error(changed.error());
      } else {
        view = std::move(*changed);
      }
    }
    emit_view(app, view);
    return;
  }

  session::EphemeralKey key = session::generate_ephemeral_key();
  auto grant = server.redeem_session(base, request_id, *poll->session_token, key.public_hex());
  if (!grant) {
    core::log_info(kLogTarget, "session redeem failed",
                   {{"error", signal_error_text(grant.error())}});
    return;
  }
  store_session_ticket(state, grant->session_id, grant->relay_ticket);
  if (auto channel = state.channel.lock()) {
    **channel = std::nullopt;  // the old key is wiped first
    channel->value().emplace(session::new_viewer_channel(
        grant->session_id, std::move(key), state.relay, grant->relay_ticket.value_or("")));
  }
  state.files_enabled->store(grant->permissions.files);
  state.clipboard_enabled->store(grant->permissions.clipboard);
  state.chat_enabled->store(grant->permissions.chat);
  if (state.chat) clear_chat_history(*state.chat);
  std::optional<ViewerStateView> view;
  {
    auto viewer = lock_viewer_state(state);
    if (!viewer) return;
    view = view_or_mapped(record_redeemed_session(**viewer, request_id, grant->session_id,
                                                  grant->expires_unix_ms, grant->permissions));
  }
  emit_view(app, view);
}

// Takes the session's channel out of its slot when it still needs setting
// up: present, of this session and not yet encrypted.
std::optional<session::ChannelState> take_unready_channel(AppState& state,
                                                          const std::string& session_id) {
  auto channel = state.channel.lock();
  if (!channel) return std::nullopt;
  auto& slot = **channel;
  if (!slot || slot->session_id != session_id || slot->encrypted) return std::nullopt;
  std::optional<session::ChannelState> taken = std::move(slot);
  slot = std::nullopt;
  return taken;
}

bool session_still_recorded(AppState& state, const std::string& session_id) {
  auto viewer = lock_viewer_state(state);
  return viewer && (*viewer)->session_id == session_id;
}

// Step 6a: one handshake step; in the step that makes the channel ready, the
// link, the stream thread and the view.
void channel_step(const webview::App& app, const std::shared_ptr<AppState>& state,
                  ViewerServer& server, const ViewerLoopPorts& ports, const std::string& base,
                  const std::string& session_id) {
  auto channel = take_unready_channel(*state, session_id);
  if (!channel) return;
  const bool ready = server.establish_channel(base, *channel);
  if (ready) {
    const auto ticket = relay_ticket_for(*state, session_id);
    server.select_transport(state->relay, state->config.network.relay_url, base, *channel, ticket);
  }
  std::shared_ptr<const session::ChannelLink> link;
  {
    auto slot = state->channel.lock();
    if (!slot) return;
    // A command that ended the session meanwhile left the slot empty or
    // holding another session: this channel is then dropped here.
    if (**slot) return;
    if (ready) link = session::open_channel_link(*channel, state->relay);
    **slot = std::move(channel);
  }
  if (!ready) {
    if (!session_still_recorded(*state, session_id)) tear_down_viewer_session(app, *state);
    return;
  }

  stop_session_worker(*state);
  if (link && ports.start_stream) (void)ports.start_stream(app, state, link);

  std::optional<ViewerStateView> view;
  {
    auto viewer = lock_viewer_state(*state);
    if (!viewer) return;
    const bool recorded = (*viewer)->session_id == session_id;
    (*viewer)->channel_encrypted = recorded;
    (*viewer)->remote_desktop_ready = recorded;
    if (recorded) view = build_viewer_view(**viewer, ViewStatus::SessionOpen);
  }
  if (!view) {
    // Ended while the channel was being set up: undo what this round started.
    tear_down_viewer_session(app, *state);
    return;
  }
  capture_view_fields(*state, *view);
  emit_viewer_status(app, *view);
}

// Step 6b: the server reports the session closed.
void session_closed_step(const webview::App& app, AppState& state) {
  tear_down_viewer_session(app, state);
  std::optional<ViewerStateView> view;
  {
    auto viewer = lock_viewer_state(state);
    if (!viewer) return;
    close_session_entries(**viewer);
    if (auto saved = save_viewer_book(**viewer); !saved) {
      (void)map_viewer_error(saved.error());
    } else {
      view = build_viewer_view(**viewer, ViewStatus::RequestClosed);
    }
  }
  emit_view(app, view);
}

std::chrono::seconds pause_for(AppState& state) {
  switch (viewer_activity(state)) {
    case 2:
      return kViewerSessionPause;
    case 1:
      return kViewerRequestPause;
    default:
      return kViewerIdlePause;
  }
}

std::string_view resolution_label(Resolution resolution) {
  switch (resolution) {
    case Resolution::p720:
      return "720p";
    case Resolution::p1080:
      return "1080p";
    case Resolution::automatic:
      break;
  }
  return "automatic";
}

std::string_view fps_label(Fps fps) {
  switch (fps) {
    case Fps::f15:
      return "15";
    case Fps::f30:
      return "30";
    case Fps::f60:
      return "60";
    case Fps::automatic:
      break;
  }
  return "automatic";
}

}  // namespace

int viewer_activity(AppState& state) {
  auto viewer = lock_viewer_state(state);
  if (!viewer) return 0;
  if ((*viewer)->session_id) return 2;
  return open_request_id((*viewer)->book) ? 1 : 0;
}

void capture_view_fields(AppState& state, ViewerStateView& view) {
  if (!state.capture) return;
  auto capture = state.capture->lock();
  if (!capture) return;
  view.capture_resolution = resolution_label((*capture)->resolution);
  view.capture_fps = fps_label((*capture)->fps);
  view.capture_monitor = (*capture)->monitor;
}

void emit_viewer_status(const webview::App& app, const ViewerStateView& view) {
  app.emit_json(events::kViewerStatus, to_json_text(view));
}

void tear_down_viewer_session(const webview::App& app, AppState& state) {
  stop_session_worker(state);
  state.files_enabled->store(false);
  state.clipboard_enabled->store(false);
  state.chat_enabled->store(false);
  if (state.chat) clear_chat_history(*state.chat);
  // Unfinished transfers end with the session; the page shows them cancelled.
  if (state.transfers) {
    for (const auto& view : state.transfers->end_session()) {
      emit_app_record(app, state, events::kFileTransfer, view);
    }
  }
  session::close_relay_link(state.relay);
  if (auto channel = state.channel.lock()) **channel = std::nullopt;
}

void report_session_end(AppState& state) {
  std::optional<std::string> session_id;
  {
    auto viewer = lock_viewer_state(state);
    if (!viewer) return;
    session_id = (*viewer)->session_id;
  }
  if (!session_id || !state.viewer_server) return;
  auto ticket = relay_ticket_for(state, *session_id);
  if (!ticket) {
    core::log_info("network", "oturum sonu bildirilemedi: relay bileti yok");
    return;
  }
  auto ended = state.viewer_server->end_session(state.signaling_base(), *session_id, *ticket);
  if (!ended) {
    core::log_info("network", "oturum sonu sunucuya bildirilemedi",
                   {{"failure", session::signal_error_name(ended.error())}});
  }
}

std::chrono::seconds run_viewer_round(const webview::App& app,
                                      const std::shared_ptr<AppState>& state,
                                      const ViewerLoopPorts& ports) {
  const std::string base = state->signaling_base();
  if (!state->viewer_server) return kViewerIdlePause;
  ViewerServer& server = *state->viewer_server;

  request_step(app, *state, server, base);

  std::optional<std::string> session_id;
  if (auto viewer = lock_viewer_state(*state)) {
    session_id = (*viewer)->session_id;
  } else {
    return pause_for(*state);
  }
  if (session_id) {
    auto open = server.fetch_session_open(base, *session_id);
    // A session check that gets no answer leaves the session as it is.
    if (open && !*open) {
      session_closed_step(app, *state);
    } else {
      channel_step(app, state, server, ports, base, *session_id);
    }
  }
  return pause_for(*state);
}

void run_viewer_rounds(const webview::App& app, const std::shared_ptr<AppState>& state,
                       const ViewerLoopPorts& ports, const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    const auto pause = run_viewer_round(app, state, ports);
    if (!ports.sleep || !ports.sleep(pause, stop)) return;
  }
}

ViewerLoopPorts live_viewer_loop_ports() {
  ViewerLoopPorts ports;
  ports.start_stream = [](const webview::App& app, const std::shared_ptr<AppState>& state,
                          std::shared_ptr<const session::ChannelLink> link) {
    std::shared_ptr<SystemClipboard> clipboard;
    if (auto opened = open_system_clipboard()) clipboard = std::move(*opened);
    return stream::start_viewer_stream(app, state, std::move(link), std::move(clipboard));
  };
  ports.sleep = [](std::chrono::seconds pause, const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    (void)wake.wait_for(lock, stop, pause, [] { return false; });
    return !stop.stop_requested();
  };
  return ports;
}

void run_viewer_loop(webview::App app, std::stop_token stop) {
  auto state = app.state<AppState>();
  if (!state) return;
  run_viewer_rounds(app, *state, live_viewer_loop_ports(), stop);
}

}  // namespace ty::desktop::app
