#pragma once
// Start-up of the desktop library: from a role flag to a configured web-view
// application builder holding the one AppState, the command handler, the
// window-event handler and the set-up hook.
#include <expected>
#include <memory>
#include <string>

#include "ty/core/errors.hpp"
#include "ty/desktop/app/app_state.hpp"
#include "ty/webview/builder.hpp"

namespace ty::desktop::app {

// The state and the main window's title, ready for the builder.
struct PreparedApp {
  std::shared_ptr<AppState> state;
  std::string main_window_title;
};

// Directories, configuration, branding, logging, the role's own state, the
// start-up time and the AppState. A logging failure is written to the error
// stream as "logging init: {err}" and start-up goes on without logs.
std::expected<PreparedApp, core::CoreError> prepare_app(bool viewer);

// A builder with the state registered, the command handler, the window-event
// handler and the set-up hook installed; nothing else.
webview::Builder configure_builder(PreparedApp prepared);

// prepare_app and configure_builder. On a start-up failure it writes
// "uygulama başlatılamadı: {err}" to the error stream and ends the process
// with exit code 101, before any window exists.
//
// The process ends when the event loop ends: the caller exits with the code
// that Builder::run returned (std::exit), without tearing the state down, so
// that a thread still talking to a slow server cannot hold the exit up.
webview::Builder bootstrap(bool viewer);

}  // namespace ty::desktop::app
