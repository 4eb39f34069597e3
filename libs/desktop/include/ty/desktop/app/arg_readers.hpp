#pragma once
// Readers of the structured command arguments: the permission set, the
// viewer's mouse and keyboard events and lists of texts. They share one set
// of rules:
//   - an object's keys are visited in ascending byte order; unknown keys are
//     skipped; the first value of the wrong JSON kind (null included) refuses
//     the argument; then the first missing required key (in the record's own
//     order) refuses it; optional keys that did not occur take their default;
//   - an array is accepted in place of the object, its elements being the
//     values in the record's key order (the `type` text first for events);
//     trailing optional values may be left out;
//   - any other kind in place of the object refuses the argument.
// A refusal is a short English reason naming the key or the value.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ty/protocol/permissions.hpp"
#include "ty/core/strict_json.hpp"
#include "ty/input_control/input_events.hpp"

namespace ty::desktop::app {

// screen, mouse, keyboard, files and clipboard required; chat and admin false
// when absent. The flags are kept as given.
std::expected<ty::protocol::Permissions, std::string> read_permissions(
    const core::json::Value& value);

// Tagged by `type`; the pointer position is kept as given (not clamped).
std::expected<input_control::MouseEvent, std::string> read_mouse_event(
    const core::json::Value& value);

// Tagged by `type`; texts are kept as given (not cut to their limits).
std::expected<input_control::KeyboardEvent, std::string> read_keyboard_event(
    const core::json::Value& value);

// An array whose elements are all strings, in their order.
std::expected<std::vector<std::string>, std::string> read_text_list(const core::json::Value& value);

// The first `limit` characters (Unicode scalar values) of `text`, or all of
// it when shorter. A byte that is not valid UTF-8 counts as one character.
std::string collect_chars(std::string_view text, std::size_t limit);

// The UTF-8 text of a sequence of characters; values that are not Unicode
// scalar values become U+FFFD.
std::string chars_to_string(const std::u32string& chars);

}  // namespace ty::desktop::app
