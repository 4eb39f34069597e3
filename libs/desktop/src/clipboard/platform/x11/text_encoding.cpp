/*
 * Each conversion walks its input once and builds a new string; what cannot be converted is
 * replaced, so there is no error to report. The two loops over UTF-8 advance by the decoded length
 * even for invalid input, and so need it to be at least 1.
 */
#include "clipboard/platform/x11/text_encoding.hpp"

#include "ty/core/text.hpp"

namespace ty::desktop::x11 {

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t offset = 0; offset < bytes.size();) {
    const core::Utf8Char c = core::decode_utf8_char(bytes, offset);
    if (c.valid) {
      out.append(bytes.substr(offset, c.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    offset += c.length;
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char raw : bytes) {
    const auto c = static_cast<unsigned char>(raw);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // For example, 0xE9 gives 0xC0 | 0x03 = 0xC3, then 0x80 | 0x29 = 0xA9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    const core::Utf8Char c = core::decode_utf8_char(text, offset);
    out.push_back(c.valid && c.code <= 0xFF ? static_cast<char>(c.code) : '?');
    offset += c.length;
  }
  return out;
}

}  // namespace ty::desktop::x11
