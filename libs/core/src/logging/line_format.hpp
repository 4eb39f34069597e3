#pragma once
// The two shapes of a log event: one JSON object per file line, and the plain
// text line of the error-stream copy.
#include <string>
#include <string_view>
#include <vector>

#include "ty/core/logging/log.hpp"

namespace ty::core::detail {

// `text` as a JSON string: quoted, with escapes for quotes, backslashes and
// control characters; malformed UTF-8 becomes U+FFFD.
std::string json_quoted(std::string_view text);

// {"timestamp":…,"level":…,"fields":{"message":…,…},"target":…} and a line feed.
std::string json_log_line(std::string_view timestamp, LogLevel level, std::string_view target,
                          std::string_view message, const std::vector<LogField>& fields);

// "<timestamp> <LEVEL> <target>: <message> name=value …" and a line feed; text
// values quoted, control characters escaped so that a line stays one line.
std::string text_log_line(std::string_view timestamp, LogLevel level, std::string_view target,
                          std::string_view message, const std::vector<LogField>& fields,
                          bool colours);

}  // namespace ty::core::detail
