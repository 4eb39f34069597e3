#pragma once
// The viewer role's background loop, one round at a time: the open request's
// poll and its redemption, the session check, the channel set-up, the choice
// of link, the start of the stream thread and the teardown when the server
// reports the session closed. Every change is told to the interface as
// "viewer-status". No lock of the state is held across a request or a pause.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "ty/desktop/app/app_state.hpp"
#include "ty/session/channel.hpp"
#include "ty/webview/app.hpp"

namespace ty::desktop::app {

// The pauses between rounds: idle, a request pending, a session recorded.
inline constexpr std::chrono::seconds kViewerIdlePause{5};
inline constexpr std::chrono::seconds kViewerRequestPause{2};
inline constexpr std::chrono::seconds kViewerSessionPause{1};

struct ViewerLoopPorts {
  // Starts the stream thread of the session that `link` carries; false when
  // it cannot start. The live one runs the viewer's stream thread.
  std::function<bool(const webview::App&, const std::shared_ptr<AppState>&,
                     std::shared_ptr<const session::ChannelLink>)>
      start_stream;
  // Waits `pause`; false when the loop is asked to stop meanwhile.
  std::function<bool(std::chrono::seconds pause, const std::stop_token&)> sleep;
};

// The stream thread of the desktop library and a pause that a stop request ends.
ViewerLoopPorts live_viewer_loop_ports();

// One round; returns the pause before the next one.
std::chrono::seconds run_viewer_round(const webview::App& app,
                                      const std::shared_ptr<AppState>& state,
                                      const ViewerLoopPorts& ports);

// Rounds until `stop` is requested.
void run_viewer_rounds(const webview::App& app, const std::shared_ptr<AppState>& state,
                       const ViewerLoopPorts& ports, const std::stop_token& stop);

// 2 with a session recorded, 1 with an open request, 0 otherwise (also when
// the viewer state cannot be locked).
int viewer_activity(AppState& state);

// Writes the stored capture settings into the view's three capture fields
// ("720p", "1080p" or "automatic"; "15", "30", "60" or "automatic"; the
// monitor); leaves them when the settings cannot be read.
void capture_view_fields(AppState& state, ViewerStateView& view);

// "viewer-status" with the view to every window.
void emit_viewer_status(const webview::App& app, const ViewerStateView& view);

// Tells the server that the viewer leaves the recorded session (with the
// session's relay ticket); without a session nothing is sent. Changes no state.
void report_session_end(AppState& state);

// Ends the recorded session on this side: the stream thread stopped, the
// three switches off, chat, link and channel cleared, unfinished file
// transfers ended with their "cancelled" views emitted. The viewer state is
// not touched.
void tear_down_viewer_session(const webview::App& app, AppState& state);

}  // namespace ty::desktop::app
