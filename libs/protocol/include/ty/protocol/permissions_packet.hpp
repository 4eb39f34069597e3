#pragma once
// The wire forms of the session permission set: the "TYP1" session message
// to the viewer and the JSON object inside the signed decision and the
// permissions update sent to the server.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ty/protocol/permissions.hpp"
#include "ty/core/strict_json.hpp"

namespace ty::protocol {

// The one permission type and its screen rule, shared with the client state.

// The set as a JSON object of its seven flags, unchanged (callers normalise).
// nlohmann::json keeps object members sorted, so the written text carries the
// keys in ascending byte order: admin, chat, clipboard, files, keyboard,
// mouse, screen.
nlohmann::json permissions_to_value(const Permissions& permissions);

// Reads a permission set from an already parsed JSON value (a command
// argument): an object with the required booleans screen, mouse, keyboard,
// files and clipboard, optional booleans chat and admin (false when absent);
// other keys are skipped. Returns nothing for any other shape. Not normalised.
[[nodiscard]] std::optional<Permissions> permissions_from_value(const core::json::Value& value);

// "TYP1" followed by the compact JSON of the normalised set, keys in
// declaration order, e.g.
// TYP1{"screen":true,"mouse":true,"keyboard":false,"files":false,"clipboard":false,"chat":false,"admin":false}
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_permissions_packet(
    const Permissions& permissions);

// Reads a whole "TYP1" message (tag included) and returns the normalised set,
// or nothing when the message is too short, has another tag, or its body is
// not a valid permission object (duplicate keys, non-boolean flags, a missing
// required flag, or anything but white space after the object).
[[nodiscard]] std::optional<Permissions> parse_permissions_packet(
    std::span<const std::uint8_t> message);

}  // namespace ty::protocol
