/*
 * Decides whether a window may run a command: one grant must list both by exact match, so an empty
 * set refuses everything.
 */
#include "ty/webview/permissions.hpp"

#include <algorithm>

namespace ty::webview {

bool PermissionSet::allows(std::string_view window_label, std::string_view command) const {
  return std::ranges::any_of(grants_, [&](const PermissionGrant& grant) {
    return std::ranges::find(grant.windows, window_label) != grant.windows.end() &&
           std::ranges::find(grant.commands, command) != grant.commands.end();
  });
}

}  // namespace ty::webview
