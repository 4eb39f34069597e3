#pragma once
// The fixed description of an application: its identity, the windows that
// exist from the start, the content security policy of its pages, the
// framework commands each window may call and the embedded front-end files.
#include <optional>
#include <string>
#include <vector>

#include "ty/webview/assets.hpp"
#include "ty/webview/permissions.hpp"

namespace ty::webview {

// Sizes and positions are logical pixels.
struct WindowConfig {
  std::string label;
  std::string url = "index.html";  // application path, served from the assets
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> x;  // both x and y, or neither
  std::optional<double> y;
  bool center = false;  // used when no position is given
  bool maximized = false;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;  // X11 draws no shadow around undecorated windows
  bool always_on_top = false;
  bool focused = true;
  bool visible = true;
};

struct Context {
  std::string identifier;    // "com.example.app": the program's class name and data folder
  std::string product_name;  // the application's name as the desktop shows it
  std::string version;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  PermissionSet permissions;
  AssetTable assets;
};

}  // namespace ty::webview
