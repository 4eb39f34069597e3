/*
 * Builds one log event as a complete line, either as a JSON object or as readable text with
 * optional terminal colours. Both shapes send names, messages and text values through the same
 * escaping routine, which keeps line feeds and other control bytes out of the output, so an event
 * stays on one line. A flag tells that routine whether the text sits inside quotes and needs its
 * quotes and backslashes escaped too.
 */
#include "logging/line_format.hpp"

#include "ty/core/text.hpp"

namespace ty::core::detail {

namespace {

constexpr std::string_view kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
// Indexed by level in the same order as kLevelNames; the two tables must change together.
constexpr std::string_view kLevelColours[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                              "\x1b[31m"};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_name(LogLevel level) {
  const auto index = static_cast<std::size_t>(level);
  // A value outside the table is reported as "ERROR" instead of reading past its end.
  return index < std::size(kLevelNames) ? kLevelNames[index] : "ERROR";
}

// Appends `text` with JSON string escapes; malformed UTF-8 becomes U+FFFD.
void append_escaped(std::string& out, std::string_view text, bool escape_quotes) {
  static constexpr char hex_digits[] = "0123456789abcdef";
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    if (c >= 0x80) {
      const Utf8Char decoded = decode_utf8_char(text, 0);
      out.append(decoded.valid ? text.substr(0, decoded.length) : "\xEF\xBF\xBD");
      // The loop moves on by the decoded length for malformed input as well, so that length must
      // never be zero.
      text.remove_prefix(decoded.length);
      continue;
    }
    text.remove_prefix(1);
    switch (c) {
      case '"':
        out += escape_quotes ? "\\\"" : "\"";
        break;
      case '\\':
        out += escape_quotes ? "\\\\" : "\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += hex_digits[c >> 4];
          out += hex_digits[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  append_escaped(out, text, true);
  out += '"';
}

void append_value(std::string& out, const LogValue& value, bool quote_text) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    if (quote_text) {
      append_json_string(out, *text);
    } else {
      append_escaped(out, *text, false);
    }
  } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
    out += std::to_string(*number);
  } else if (const auto* number = std::get_if<std::uint64_t>(&value)) {
    out += std::to_string(*number);
  } else {
    // std::get throws for any other alternative, so a new type in LogValue needs its own branch
    // before this one.
    out += std::get<bool>(value) ? "true" : "false";
  }
}

}  // namespace

std::string json_quoted(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

std::string json_log_line(std::string_view timestamp, LogLevel level, std::string_view target,
                          std::string_view message, const std::vector<LogField>& fields) {
  std::string out;
  // A size estimate that only saves reallocations; a longer line still grows as usual.
  out.reserve(96 + target.size() + message.size() + fields.size() * 24);
  out += "{\"timestamp\":";
  append_json_string(out, timestamp);
  out += ",\"level\":";
  append_json_string(out, level_name(level));
  // The message is the first member of the inner object, so each field after it can begin with a
  // comma without a check for the first item.
  out += ",\"fields\":{\"message\":";
  append_json_string(out, message);
  for (const auto& field : fields) {
    out += ',';
    append_json_string(out, field.name);
    out += ':';
    append_value(out, field.value, true);
  }
  out += "},\"target\":";
  append_json_string(out, target);
  out += "}\n";
  return out;
}

std::string text_log_line(std::string_view timestamp, LogLevel level, std::string_view target,
                          std::string_view message, const std::vector<LogField>& fields,
                          bool colours) {
  std::string out;
  if (colours) out += kDim;
  out += timestamp;
  if (colours) out += kReset;
  out += ' ';
  // The modulo keeps an unexpected level inside the colour table.
  if (colours) out += kLevelColours[static_cast<std::size_t>(level) % std::size(kLevelColours)];
  const auto name = level_name(level);
  // The subtraction is unsigned, so no level name may be longer than five characters. "INFO" gets
  // one space and "ERROR" none.
  out.append(5 - name.size(), ' ');  // right-aligned level column
  out += name;
  if (colours) out += kReset;
  out += ' ';
  if (colours) out += kDim;
  append_escaped(out, target, false);
  out += ':';
  if (colours) out += kReset;
  out += ' ';
  append_escaped(out, message, false);
  for (const auto& field : fields) {
    out += ' ';
    append_escaped(out, field.name, false);
    out += '=';
    // Text values keep their quotes here, so a value with spaces or "=" in it still has a visible
    // end.
    append_value(out, field.value, true);
  }
  out += '\n';
  return out;
}

}  // namespace ty::core::detail
