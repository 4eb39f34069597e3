/*
 * Turns screen on whenever mouse, keyboard, files, clipboard, chat or admin is granted.
 */
#include "ty/protocol/permissions.hpp"

namespace ty::protocol {

Permissions normalize_permissions(Permissions permissions) {
  if (permissions.mouse || permissions.keyboard || permissions.files || permissions.clipboard ||
      permissions.chat || permissions.admin) {
    permissions.screen = true;
  }
  return permissions;
}

}  // namespace ty::protocol
