#pragma once
// Emitting structured log events. Every part of the program logs through these
// calls; init_logging (logging/init.hpp) decides where the events end up.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ty::core {

enum class LogLevel : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// Field values: text, integers and booleans. Anything else is passed in its display form.
using LogValue = std::variant<std::string, std::int64_t, std::uint64_t, bool>;

struct LogField {
  std::string name;
  LogValue value;

  LogField(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  LogField(std::string n, std::string_view v) : name(std::move(n)), value(std::string(v)) {}
  LogField(std::string n, const char* v) : name(std::move(n)), value(std::string(v)) {}
  LogField(std::string n, bool v) : name(std::move(n)), value(v) {}
  LogField(std::string n, int v) : name(std::move(n)), value(std::int64_t{v}) {}
  LogField(std::string n, long v) : name(std::move(n)), value(std::int64_t{v}) {}
  LogField(std::string n, long long v) : name(std::move(n)), value(std::int64_t{v}) {}
  LogField(std::string n, unsigned v) : name(std::move(n)), value(std::uint64_t{v}) {}
  LogField(std::string n, unsigned long v) : name(std::move(n)), value(std::uint64_t{v}) {}
  LogField(std::string n, unsigned long long v) : name(std::move(n)), value(std::uint64_t{v}) {}
};

// True when an event of this level and target would pass the installed filter.
[[nodiscard]] bool log_enabled(LogLevel level, std::string_view target);

// Emits one event. Safe from any thread; never throws; dropped when no
// facility is installed or the filter refuses it.
void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::vector<LogField> fields = {});

inline void log_trace(std::string_view target, std::string_view message,
                      std::vector<LogField> fields = {}) {
  log_event(LogLevel::Trace, target, message, std::move(fields));
}
inline void log_debug(std::string_view target, std::string_view message,
                      std::vector<LogField> fields = {}) {
  log_event(LogLevel::Debug, target, message, std::move(fields));
}
inline void log_info(std::string_view target, std::string_view message,
                     std::vector<LogField> fields = {}) {
  log_event(LogLevel::Info, target, message, std::move(fields));
}
inline void log_warn(std::string_view target, std::string_view message,
                     std::vector<LogField> fields = {}) {
  log_event(LogLevel::Warn, target, message, std::move(fields));
}
inline void log_error(std::string_view target, std::string_view message,
                      std::vector<LogField> fields = {}) {
  log_event(LogLevel::Error, target, message, std::move(fields));
}

}  // namespace ty::core
