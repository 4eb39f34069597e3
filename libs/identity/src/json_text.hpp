#pragma once
// A JSON string literal for hand-written JSON text (fixed member orders).
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ty::identity {

// Quoted with the standard escapes; bytes that are not UTF-8 become U+FFFD.
inline std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ty::identity
