#include "generated_context.hpp"

#include <string>
#include <vector>

namespace ty::client {

ty::webview::WindowConfig main_window_config() {
  ty::webview::WindowConfig window;
  window.label = std::string(kMainWindowLabel);
  window.url = "index.html";
  window.title = "Kavdo — İstemci";  // replaced by the branding's title at set-up
  window.width = 1100;
  window.height = 760;
  window.min_width = 400;
  window.min_height = 620;
  window.center = true;
  window.maximized = true;
  window.resizable = true;
  window.decorations = false;  // the page draws its own title bar and frame
  window.transparent = true;
  window.shadow = false;
  window.always_on_top = false;
  window.focused = true;
  window.visible = true;
  return window;
}

ty::webview::PermissionSet window_permissions() {
  // Queries of the window's state, the maximize toggle of the drag regions,
  // and the five operations of the page's own title bar. Nothing that sizes,
  // moves, shows, hides or creates a window.
  static const char* const window_commands[] = {
      "activity_name",
      "available_monitors",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "scene_identifier",
      "theme",
      "title",
      "close",
      "minimize",
      "set_title",
      "start_dragging",
      "toggle_maximize",
  };
  static const char* const event_commands[] = {"listen", "unlisten", "emit", "emit_to"};

  ty::webview::PermissionGrant grant;
  grant.windows = {std::string(kChatWindowLabel), std::string(kMainWindowLabel)};
  for (const char* name : event_commands)
    grant.commands.push_back(std::string("plugin:event|") + name);
  for (const char* name : window_commands)
    grant.commands.push_back(std::string("plugin:window|") + name);
  return ty::webview::PermissionSet({std::move(grant)});
}

ty::webview::Context generated_context(ty::webview::AssetTable assets) {
  ty::webview::Context context;
  context.identifier = std::string(kIdentifier);
  context.product_name = std::string(kProductName);
  context.version = std::string(kVersion);
  context.windows = {main_window_config()};
  context.content_security_policy = std::string(kContentSecurityPolicy);
  context.permissions = window_permissions();
  context.assets = assets;
  return context;
}

}  // namespace ty::client
