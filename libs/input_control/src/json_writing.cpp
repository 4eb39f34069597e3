/*
 * Appends single JSON values, a float or a quoted string, to a caller's string for the event
 * writers. Both functions test their input before appending, so on false the string is unchanged.
 */
#include "json_writing.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "ty/core/text.hpp"

#include "ty/core/text.hpp"

namespace ty::input_control::detail {

bool append_json_float(std::string& out, float value) {
  if (!std::isfinite(value)) return false;
  // Taking the sign off first leaves one layout path and keeps negative zero, written as -0.0.
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  if (value == 0.0f) {
    out.append("0.0");
    return true;
  }

  // Shortest round-trip digits, then laid out by their decimal exponent.
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  auto e_pos = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  // atoi accepts the plus sign that to_chars writes in e+03, which std::from_chars would reject.
  const int exponent = std::atoi(std::string(text.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point

  // 1500 comes as 1.5e+03: digits 15, point 4, padded to 1500.0. 12.5 has digits 125 and point 2,
  // so it is split after 12; 0.25 has point 0 and gets a leading zero; 1e13 has point 14 and stays
  // 1e13.
  if (point >= length && point <= 13) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - length), '0');
    out.append(".0");
  } else if (point > 0 && point <= 13) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > -6 && point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.append(std::to_string(point - 1));
  }
  return true;
}

bool append_json_string(std::string& out, std::string_view text) {
  if (!ty::core::is_valid_utf8(text)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        // The unsigned byte matters: where char is signed, UTF-8 bytes from 0x80 up would be
        // negative and be escaped as control characters.
        if (byte < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return true;
}

}  // namespace ty::input_control::detail
