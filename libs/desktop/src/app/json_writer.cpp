/*
 * Builds JSON text by appending to a string. JsonWriter puts in the commas: a single flag, fresh_,
 * says whether the next item is the first in its place, and each value or key consults it before
 * writing. Strings and floating-point numbers go through free functions that handle escaping and
 * number layout. The writer does not check nesting, so the caller must pair begin and end calls
 * and follow each key with one value.
 */
#include "ty/desktop/app/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "ty/core/text.hpp"

namespace ty::desktop::app {

namespace {

// Lays out the shortest round-trip digits of a finite, non-zero magnitude by
// their decimal exponent: plain decimals for points from 1e-5 to 1e16, an
// exponent outside that range, and ".0" after whole numbers.
template <class F>
void append_shortest(std::string& out, F value) {
  // signbit also catches negative zero, which a comparison with zero would miss; it comes out as
  // "-0.0".
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  if (value == F{0}) {
    out.append("0.0");
    return;
  }
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const auto e_pos = text.find('e');
  std::string digits;
  // For 1234.5 the text is "1.2345e+03", which gives the digits "12345" and the exponent 3.
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e_pos + 1);
  // from_chars does not accept a leading plus sign.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  // Whole numbers: 1500 has the digits "15" and point 4, so two zeros are added to give "1500.0".
  if (point >= length && point <= 16) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - length), '0');
    out.append(".0");
  } else if (point > 0 && point <= 16) {
    // The point falls inside the digits: "12345" with point 4 becomes "1234.5".
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // Small fractions: 0.00012 has the digits "12" and point -3, giving "0." plus "000" plus "12".
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else {
    // 1e16 has point 17 and is written "1e16"; 1.5e-7 has point -6 and is written "1.5e-7".
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.append(std::to_string(point - 1));
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Printable ASCII other than the quote and the backslash goes out as it
    // is, a run at a time: a picture's base64 text is megabytes of it.
    std::size_t plain = i;
    while (plain < text.size()) {
      const auto c = static_cast<unsigned char>(text[plain]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(text.substr(i, plain - i));
      i = plain;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      const core::Utf8Char ch = core::decode_utf8_char(text, i);
      if (ch.valid) {
        out.append(text.substr(i, ch.length));
      } else {
        // An invalid sequence is replaced by U+FFFD in UTF-8, so the output stays valid text.
        out.append("\xEF\xBF\xBD");
      }
      // Moves at least one byte forward, or a zero length would loop forever.
      i += ch.length == 0 ? 1 : ch.length;
      continue;
    }
    switch (byte) {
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
        if (byte < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          out.push_back(static_cast<char>(byte));
        }
    }
    ++i;
  }
  out.push_back('"');
}

// Has its own float path because the shortest digits depend on the type: 0.1f gives "0.1", but
// widened to double it would give "0.10000000149011612". JSON has no NaN or infinity, so those
// become null.
void append_json_float(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  append_shortest(out, value);
}

void append_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  append_shortest(out, value);
}

// Writes the comma that separates this item from the one before. In [1,2] the opening bracket sets
// fresh_, 1 clears it, and 2 therefore gets a comma.
void JsonWriter::before_value() {
  if (!fresh_) out_.push_back(',');
  fresh_ = false;
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  fresh_ = true;
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_.push_back('}');
  // The closed object is itself an item of its parent, so the next sibling needs a comma, even
  // when the object was empty.
  fresh_ = false;
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  fresh_ = true;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  fresh_ = false;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_.push_back(':');
  // Keeps the value after the colon from getting a comma; writing that value clears the flag again
  // for the next key.
  fresh_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_.append("null");
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
  return *this;
}

JsonWriter& JsonWriter::number(std::uint64_t value) {
  before_value();
  out_.append(std::to_string(value));
  return *this;
}

JsonWriter& JsonWriter::number(std::int64_t value) {
  before_value();
  out_.append(std::to_string(value));
  return *this;
}

JsonWriter& JsonWriter::number(core::u128 value) {
  before_value();
  out_.append(core::u128_to_string(value));
  return *this;
}

JsonWriter& JsonWriter::number(float value) {
  before_value();
  append_json_float(out_, value);
  return *this;
}

JsonWriter& JsonWriter::number(double value) {
  before_value();
  append_json_double(out_, value);
  return *this;
}

// The text is inserted as one value with no check or escaping, so it must already be complete
// JSON.
JsonWriter& JsonWriter::raw(std::string_view json_text) {
  before_value();
  out_.append(json_text);
  return *this;
}

}  // namespace ty::desktop::app
