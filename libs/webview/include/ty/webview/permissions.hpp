#pragma once
// Which framework commands ("plugin:window|minimize", ...) each window may call.
// The application's own commands are not governed by this set.
#include <string>
#include <string_view>
#include <vector>

namespace ty::webview {

struct PermissionGrant {
  std::vector<std::string> windows;   // window labels, matched exactly
  std::vector<std::string> commands;  // full command names, matched exactly
};

class PermissionSet {
 public:
  PermissionSet() = default;
  explicit PermissionSet(std::vector<PermissionGrant> grants) : grants_(std::move(grants)) {}

  // True when some grant names both the window and the command.
  bool allows(std::string_view window_label, std::string_view command) const;

 private:
  std::vector<PermissionGrant> grants_;
};

}  // namespace ty::webview
