/*
 * Builds compact JSON text by appending to one buffer. The only layout state is need_comma_, which
 * each value or key consults through separate() before it is written. Callers must nest the calls
 * properly, as nothing here checks the structure.
 */
#include "ty/protocol/files/json_text_writer.hpp"

#include "ty/core/text.hpp"

namespace ty::protocol::files {

void JsonTextWriter::separate() {
  // For [1,2] the bracket clears the flag, 1 sets it, and 2 then gets the comma.
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}

void JsonTextWriter::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
}

void JsonTextWriter::end_object() {
  out_.push_back('}');
  need_comma_ = true;
}

void JsonTextWriter::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
}

void JsonTextWriter::end_array() {
  out_.push_back(']');
  need_comma_ = true;
}

void JsonTextWriter::key(std::string_view name) {
  // Going through string() gives the key its comma and escaping; the flag is cleared afterwards so
  // that the value follows the colon directly.
  string(name);
  out_.push_back(':');
  need_comma_ = false;
}

void JsonTextWriter::string(std::string_view text) {
  separate();
  // Invalid text is still written, but valid_ stays false from here on.
  if (!core::is_valid_utf8(text)) valid_ = false;
  static constexpr char kDigits[] = "0123456789abcdef";
  out_.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\t':
        out_ += "\\t";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\r':
        out_ += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out_ += "\\u00";
          out_.push_back(kDigits[byte >> 4]);
          out_.push_back(kDigits[byte & 0x0F]);
        } else {
          out_.push_back(c);
        }
    }
  }
  out_.push_back('"');
}

void JsonTextWriter::number(std::uint64_t value) {
  separate();
  out_ += std::to_string(value);
}

void JsonTextWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
}

void JsonTextWriter::null() {
  separate();
  out_ += "null";
}

}  // namespace ty::protocol::files
