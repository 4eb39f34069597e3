#pragma once
// The framework's own error texts. Commands and pages see them as the reason
// a call failed; the application adds nothing to them.
#include <string>
#include <string_view>

namespace ty::webview::errors {

std::string command_not_found(std::string_view command);
std::string missing_key(std::string_view command, std::string_view key);
std::string invalid_argument(std::string_view command, std::string_view key,
                             std::string_view detail);
std::string byte_payload(std::string_view command, std::string_view key);
std::string state_not_managed(std::string_view type_name);
std::string command_not_allowed(std::string_view command, std::string_view window_label);
std::string no_answer(std::string_view command);
std::string invalid_result(std::string_view command);
std::string window_not_found(std::string_view label);
std::string window_exists(std::string_view label);
std::string loop_not_running();
std::string bridge_refused();

}  // namespace ty::webview::errors
