#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace ty::webview::detail {

// Compact JSON text; text that is not UTF-8 is replaced, never thrown about.
inline std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ty::webview::detail
