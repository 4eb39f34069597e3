#pragma once
// Writing a JSON string: the text in double quotes with '"', '\' and the control
// characters escaped, every other character as it is (nlohmann's dump() writes the
// same). Runs of plain characters are copied at once, so a long string of hex or
// base64 costs a copy.
#include <string>
#include <string_view>

namespace ty::core::json {

// Appends `text` as a JSON string. Text that is not valid UTF-8 throws
// nlohmann::json::type_error, as dump() does.
void append_string(std::string& out, std::string_view text);

}  // namespace ty::core::json
