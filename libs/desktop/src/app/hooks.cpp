/*
 * Ties the program's life cycle to its background threads. At set-up one long-running loop is
 * started, for the viewer or the client according to the role. When the main window is asked to
 * close, a worker reports the end of the session while the closing thread waits for a limited
 * time. Session streams get a thread each and share one slot that holds the current stop flag, so
 * starting a stream stops the one before it.
 */
#include "ty/desktop/app/hooks.hpp"

#include <future>

#include "ty/core/logging/log.hpp"
#include "ty/desktop/app/events.hpp"
#include "ty/desktop/app/viewer/viewer_loop.hpp"
#include "ty/session/signal.hpp"

namespace ty::desktop::app {

namespace {
constexpr const char* kLogTarget = "ty_desktop";
constexpr const char* kMainWindow = "main";
}  // namespace

std::expected<void, webview::WebviewError> setup_hook(webview::App& app, const std::string& title) {
  // A missing main window or a failed title change does not stop the set-up.
  if (auto main = app.get_window(kMainWindow)) (void)main->set_title(title);
  auto state = app.state<AppState>();
  if (!state) return std::unexpected(state.error());
  const bool viewer = (*state)->is_viewer();
  // The lambda outlives this call, so it holds its own copies of the app handle and the role.
  const bool started = (*state)->threads.spawn([app, viewer](std::stop_token stop) {
    if (viewer) {
      run_viewer_loop(app, stop);
    } else {
      run_client_loop(app, stop);
    }
  });
  if (!started) return std::unexpected(webview::errors::setup_failed("failed to spawn thread"));
  core::log_info(kLogTarget, "application set-up complete",
                 {{"app", std::string(role_name((*state)->role))}});
  return {};
}

void on_window_event(const webview::Window& window, const webview::WindowEvent& event) {
  // Closing the chat window must neither report a disconnect nor end the program.
  if (window.label() != kMainWindow) return;
  if (event.kind == webview::WindowEventKind::CloseRequested) {
    disconnect_on_close(window.app());
  } else if (event.kind == webview::WindowEventKind::Destroyed) {
    // A hidden chat window must not keep a windowless program alive.
    window.app().exit(0);
  }
}

void disconnect_on_close(const webview::App& app) {
  auto state = app.state<AppState>();
  if (!state) return;
  // Shared with the worker because the wait below can time out: the worker may then set the value
  // after this function has returned.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  const bool started = (*state)->threads.spawn([app, done](std::stop_token) {
    disconnect_worker(app);
    done->set_value();
  });
  if (!started) {
    core::log_error(kLogTarget, "failed to spawn thread", {{"thread", "exit report"}});
    return;
  }
  finished.wait_for(kExitReportWait);
}

namespace {

// Signs the "disconnect" decision for the accepted request under the client
// lock (local work) and posts it after the lock is released.
void report_client_disconnect(AppState& state) {
  std::optional<ty::session::SignedDecision> decision;
  {
    auto client = lock_client_state(state);
    if (!client) return;
    // Without a secure session there is no disconnect to report.
    if (!(*client)->secure_session_id()) return;
    auto request_id = (*client)->request_for("disconnect");
    if (!request_id) return;
    auto body = ty::session::new_decision_body((*client)->identity(), *request_id, "disconnect");
    if (!body) return;
    decision = std::move(*body);
  }
  (void)ty::session::respond_decision(state.signaling_api(), *decision, std::nullopt);
}

}  // namespace

void disconnect_worker(const webview::App& app) {
  auto state = app.state<AppState>();
  if (!state) return;
  // A viewer reports the end of a session it redeemed; without an open
  // session there is nothing to report.
  if ((*state)->is_viewer()) {
    report_session_end(**state);
  } else {
    report_client_disconnect(**state);
  }
}

bool start_stream_thread(AppState& state, std::function<void(SharedFlag stop)> body) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    auto slot = state.worker.lock();
    if (slot) {
      // Tells the previous stream to stop, without waiting for it, before its flag is replaced.
      if (**slot && ***slot) (***slot)->store(true);
      **slot = flag;
    }
  }
  const bool started = state.threads.spawn([flag, body = std::move(body)](std::stop_token stop) {
    // Passes a thread stop request on to the flag, which is all the body sees. If the stop was
    // already requested, the callback runs at once. It must stay in scope until body returns.
    std::stop_callback on_stop(stop, [flag] { flag->store(true); });
    body(flag);
  });
  if (!started) {
    core::log_error(kLogTarget, "failed to spawn thread", {{"thread", "session stream"}});
    // Clears the slot only if it still holds this flag, since another start may have replaced it
    // after the lock was released.
    if (auto slot = state.worker.lock(); slot && **slot == flag) **slot = std::nullopt;
  }
  return started;
}

void emit_client_status(const webview::App& app, const ClientStatus& status) {
  events::emit(app, events::kClientStatus, status);
}

}  // namespace ty::desktop::app
