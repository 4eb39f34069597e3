/*
 * Places, opens and hides the chat window. Opening runs under one mutex in the app state: a window
 * already known by its label is shown again, otherwise one is created from the branding and the
 * monitor found. Activity opens it through the same path, but just for the client role and with
 * failures going to the log.
 */
#include "ty/desktop/app/chat_window.hpp"

#include <mutex>

#include "ty/core/logging/log.hpp"
#include "ty/desktop/app/app_state.hpp"

namespace ty::desktop::app {

namespace {

// The monitor of the main window, else the primary monitor, else none.
std::optional<webview::Monitor> chat_monitor(const webview::App& app) {
  if (auto main = app.get_window("main")) {
    if (auto current = main->current_monitor(); current && *current) return **current;
  }
  if (auto primary = app.primary_monitor(); primary && *primary) return **primary;
  return std::nullopt;
}

}  // namespace

// Divides the monitor's right and bottom edges by its scale factor to get logical units, then
// steps back by the window size and margin. A monitor at x 0, 1920 wide at scale 1.5, has its
// right edge at 1280. A scale of zero or less counts as 1.0, which keeps the division defined.
LogicalPosition chat_window_position(const webview::Monitor& monitor) {
  const double scale = monitor.scale_factor > 0 ? monitor.scale_factor : 1.0;
  const double right = static_cast<double>(monitor.x) + static_cast<double>(monitor.width);
  const double bottom = static_cast<double>(monitor.y) + static_cast<double>(monitor.height);
  return {right / scale - kChatWindowWidth - kChatWindowMargin,
          bottom / scale - kChatWindowHeight - kChatWindowMargin};
}

webview::WindowConfig chat_window_config(const core::Branding& branding,
                                         const std::optional<webview::Monitor>& monitor) {
  webview::WindowConfig config;
  config.label = kChatWindowLabel;
  config.url = "index.html#chat";
  config.title = branding.short_name + " — Sohbet";
  config.width = kChatWindowWidth;
  config.height = kChatWindowHeight;
  config.resizable = false;
  config.decorations = false;
  config.shadow = false;
  config.transparent = true;
  config.always_on_top = true;
  config.focused = false;
  // With no monitor, x and y keep the defaults of WindowConfig.
  if (monitor) {
    const LogicalPosition position = chat_window_position(*monitor);
    config.x = position.x;
    config.y = position.y;
  }
  return config;
}

std::expected<void, webview::WebviewError> open_chat_window(const webview::App& app) {
  auto state = app.state<AppState>();
  if (!state) return std::unexpected(state.error());
  // A command and a stream thread may both open it: one creates, the other shows.
  std::lock_guard lock((*state)->chat_window_mutex);
  if (auto chat = app.get_window(kChatWindowLabel)) {
    // A failed unminimize returns here, before show is tried.
    if (auto shown = chat->unminimize(); !shown) return shown;
    return chat->show();
  }
  auto created = app.create_window(chat_window_config((*state)->branding, chat_monitor(app)));
  if (!created) return std::unexpected(created.error());
  return {};
}

std::expected<void, webview::WebviewError> hide_chat_window(const webview::App& app) {
  auto chat = app.get_window(kChatWindowLabel);
  // Hiding a window that was never created counts as success.
  if (!chat) return {};
  return chat->hide();
}

void open_chat_on_activity(const webview::App& app) {
  auto state = app.state<AppState>();
  if (!state || !(*state)->is_client()) return;
  if (auto opened = open_chat_window(app); !opened) {
    core::log_warn("ty_desktop", "sohbet penceresi açılamadı",
                   {{"error", webview::describe(opened.error())}});
  }
}

}  // namespace ty::desktop::app
