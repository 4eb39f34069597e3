#pragma once
// The fixed description of the client application handed to the web-view
// framework: identity, the main window, the page's security policy, the
// framework commands the windows may call and the embedded front end.
#include <string_view>

#include "ty/webview/context.hpp"

namespace ty::client {

inline constexpr std::string_view kProductName = "Kavdo Client";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "com.tessary.client";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kChatWindowLabel = "chat";

// The policy of every page: scripts, styles and images from the application
// itself only (inline style attributes allowed, images also as data URLs), and
// no network request of the page's own.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src ipc:; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:";

ty::webview::WindowConfig main_window_config();
ty::webview::PermissionSet window_permissions();

// Assembles the context around the compiled-in asset table.
ty::webview::Context generated_context(ty::webview::AssetTable assets);

// The six front-end files, compressed at build time.
ty::webview::AssetTable embedded_assets();

}  // namespace ty::client
