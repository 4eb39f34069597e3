/*
 * Appends text to a buffer as a quoted JSON string, copying runs of plain ASCII in one go and
 * escaping what lies between them. The first byte beyond ASCII ends this path, and the library
 * writes the whole string instead.
 */
#include "ty/core/json_text.hpp"

#include <nlohmann/json.hpp>

namespace ty::core::json {

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start_size = out.size();
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t run = at;
    while (at < text.size()) {
      const auto c = static_cast<unsigned char>(text[at]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++at;
    }
    out.append(text.data() + run, at - run);
    if (at == text.size()) break;
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      // Beyond ASCII the characters are checked and written by nlohmann.
      out.resize(start_size);
      // dump() adds its own quotes and covers the text from its start, hence the cut back to
      // start_size. It throws on invalid UTF-8, and out then holds just what it held before the
      // call.
      out += nlohmann::json(std::string(text)).dump();
      return;
    }
    ++at;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
    }
  }
  out.push_back('"');
}

}  // namespace ty::core::json
