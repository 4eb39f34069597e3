#pragma once
// Framing of a TOML fault for the user: the position, the offending line with
// a caret under the fault, and the message.
#include <cstdint>
#include <string>
#include <string_view>

namespace ty::core::detail {

// "TOML parse error at line L, column C", a gutter, the line L of `document`
// with a caret under column C (columns count characters, from 1), and `message`.
std::string frame_toml_fault(std::string_view document, std::uint32_t line, std::uint32_t column,
                             std::string_view message);

}  // namespace ty::core::detail
