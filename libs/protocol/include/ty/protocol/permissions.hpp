#pragma once
// The session permission set: what the person at the client lets the operator
// do. The client state keeps it, the server reports it, the signed decision
// and the permissions update send it, and the "TYP1" session message carries
// it to the viewer (the wire forms live in ty/desktop/permissions.hpp).
#include <string_view>

namespace ty::protocol {

// Seven flags in their fixed order, which is also the key order of every
// ordered JSON form of the set.
struct Permissions {
  bool screen = false;
  bool mouse = false;
  bool keyboard = false;
  bool files = false;
  bool clipboard = false;
  bool chat = false;
  bool admin = false;

  friend bool operator==(const Permissions&, const Permissions&) = default;
};

// A flag's JSON key and its member, for readers and writers that walk the set.
struct PermissionField {
  std::string_view name;
  bool Permissions::*member;
};

// The seven flags in declaration order.
inline constexpr PermissionField kPermissionFields[] = {
    {"screen", &Permissions::screen},       {"mouse", &Permissions::mouse},
    {"keyboard", &Permissions::keyboard},   {"files", &Permissions::files},
    {"clipboard", &Permissions::clipboard}, {"chat", &Permissions::chat},
    {"admin", &Permissions::admin},
};

// The screen rule: granting any other permission grants seeing the screen.
// Only `screen` ever changes; applying it twice changes nothing.
Permissions normalize_permissions(Permissions permissions);

}  // namespace ty::protocol
