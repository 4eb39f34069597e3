#pragma once
// Turning an internal error into the fixed Turkish sentence that a command
// returns to the user interface. The internal error is recorded in the
// security log and never reaches the interface.
#include <concepts>
#include <string>
#include <string_view>

#include "ty/core/errors.hpp"
#include "ty/core/logging/log.hpp"

namespace ty::core {

// An error with a display form `to_string(e)` and a diagnostic form
// `debug_string(e)`, found next to the error type (or here, for
// std::error_code and CoreError).
template <typename E>
concept MappableError = requires(const E& error) {
  { to_string(error) } -> std::convertible_to<std::string>;
  { debug_string(error) } -> std::convertible_to<std::string>;
};

// Emits "user-facing error mapped" at ERROR to the security log with the
// fields `error` (display text) and `detail` (diagnostic form).
void log_user_error_mapping(std::string_view error, std::string_view detail);

// Records `error` and returns a copy of `user_text`. Never fails.
template <MappableError E>
std::string map_user_error(E error, std::string_view user_text) {
  if (log_enabled(LogLevel::Error, "security")) {
    log_user_error_mapping(to_string(error), debug_string(error));
  }
  return std::string(user_text);
}

}  // namespace ty::core
