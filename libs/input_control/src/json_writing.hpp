#pragma once
// Pieces of the compact JSON writer used by the input event encoders.
#include <string>
#include <string_view>

namespace ty::input_control::detail {

// Appends the shortest decimal text that reads back as the same float: whole
// numbers keep ".0" (1.0), magnitudes below 1e-6 use an exponent (1e-7).
// Returns false for NaN and infinities, which JSON cannot hold.
[[nodiscard]] bool append_json_float(std::string& out, float value);

// Appends a quoted JSON string: '"' and '\' escaped, control characters as
// \b \t \n \f \r or \u00xx, everything else as its UTF-8 bytes. Returns false
// when the text is not valid UTF-8.
[[nodiscard]] bool append_json_string(std::string& out, std::string_view text);

}  // namespace ty::input_control::detail
