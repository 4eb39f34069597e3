#pragma once
// The chat window: a small frameless window in the bottom-right corner of the
// main window's monitor that shows the page's chat route. Opening it never
// takes the focus; a hidden or minimised chat window is shown again.
#include <expected>
#include <optional>
#include <string>

#include "ty/core/branding.hpp"
#include "ty/webview/app.hpp"
#include "ty/webview/context.hpp"

namespace ty::desktop::app {

inline constexpr const char* kChatWindowLabel = "chat";
inline constexpr double kChatWindowWidth = 360;
inline constexpr double kChatWindowHeight = 480;
inline constexpr double kChatWindowMargin = 12;

struct LogicalPosition {
  double x = 0;
  double y = 0;
};

// 12 logical pixels from the right and bottom edges of the monitor's whole
// area: x = (mx + mw) / scale − 360 − 12, y = (my + mh) / scale − 480 − 12.
LogicalPosition chat_window_position(const webview::Monitor& monitor);

// Label "chat", page "index.html#chat", title "{shortName} — Sohbet",
// 360 × 480, not resizable, undecorated, no shadow, transparent, always on
// top, not focused; placed on `monitor` when one is known.
webview::WindowConfig chat_window_config(const core::Branding& branding,
                                         const std::optional<webview::Monitor>& monitor);

// Shows the existing chat window (unminimised) or creates it. The error is
// the framework's window error.
[[nodiscard]] std::expected<void, webview::WebviewError> open_chat_window(const webview::App& app);

// Hides the chat window when there is one.
[[nodiscard]] std::expected<void, webview::WebviewError> hide_chat_window(const webview::App& app);

// Opens the chat window for an arriving message or chat-open signal, in the
// client role only; a failure is logged as a warning and goes no further.
void open_chat_on_activity(const webview::App& app);

}  // namespace ty::desktop::app
