/*
 * Logs a user-facing error beside its underlying detail; the "security" target routes it to the
 * security log.
 */
#include "ty/core/user_error.hpp"

namespace ty::core {

void log_user_error_mapping(std::string_view error, std::string_view detail) {
  log_error("security", "user-facing error mapped",
            {{"error", std::string(error)}, {"detail", std::string(detail)}});
}

}  // namespace ty::core
