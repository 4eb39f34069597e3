#pragma once
// What runs around the web-view framework: the set-up hook that starts the
// role's background loop, the window-event hook with the bounded exit report,
// the start of a session's stream thread and the two status events.
#include <chrono>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>

#include "ty/desktop/app/app_state.hpp"
#include "ty/webview/app.hpp"

namespace ty::desktop::app {

inline constexpr std::chrono::seconds kExitReportWait{3};

// Sets the main window's title (when the window exists) and starts the one
// background loop of the role. Fails with "failed to spawn thread".
[[nodiscard]] std::expected<void, webview::WebviewError> setup_hook(webview::App& app,
                                                                    const std::string& title);

// A close request of the main window runs the bounded exit report; once the
// main window is gone the program ends, whatever other window is left.
// Everything else, and every event of the chat window, is ignored.
void on_window_event(const webview::Window& window, const webview::WindowEvent& event);

// Runs the exit worker on its own thread and waits for it at most
// kExitReportWait; a worker still busy runs on and ends with the process.
void disconnect_on_close(const webview::App& app);

// The exit worker: reports the accepted session of the client as
// disconnected. No request is made while the client state is locked.
void disconnect_worker(const webview::App& app);

// The background loops of the two roles; each runs until its stop request.
void run_client_loop(webview::App app, std::stop_token stop);
void run_viewer_loop(webview::App app, std::stop_token stop);

// Starts a session's stream thread: sets the stop flag of the one running
// before, installs a new flag and starts `body` with it. False (logged) when
// the thread cannot be created; the caller then marks nothing as ready.
[[nodiscard]] bool start_stream_thread(AppState& state, std::function<void(SharedFlag stop)> body);

// "client-status" / "viewer-status" to every window.
void emit_client_status(const webview::App& app, const ClientStatus& status);

}  // namespace ty::desktop::app
