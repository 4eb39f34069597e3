// Placeholder facility until the structured logger lands: events are dropped.
#include "ty/core/logging/log.hpp"

namespace ty::core {

bool log_enabled(LogLevel, std::string_view) { return false; }

void log_event(LogLevel, std::string_view, std::string_view, std::vector<LogField>) {}

}  // namespace ty::core
