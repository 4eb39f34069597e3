/*
 * Decodes UTF-8 one character at a time and builds the cleaning, validating and trimming functions
 * on that single decoder. The callers walk forward by the length it returns, for bad input as well
 * as good, so they agree on where characters begin. Trimming also walks backwards, finding a
 * character's first byte and then decoding forward from it to confirm.
 */
#include "ty/core/text.hpp"

#include <cstdint>

namespace ty::core {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_control(char32_t c) {
  // Tab and line feed fall in the first range, so clean_chars drops them too.
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The last character of text[0, end): its start offset, or end when that
// character is not valid UTF-8.
std::size_t last_char_start(std::string_view text, std::size_t end) {
  std::size_t start = end;
  // Steps back over continuation bytes (10xxxxxx), at most four bytes because no UTF-8 character
  // is longer.
  for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
    start = end - back;
    if ((static_cast<std::uint8_t>(text[start]) & 0xC0) != 0x80) break;
  }
  const Utf8Char c = decode_utf8_char(text, start);
  // The decoder sees the whole text, so a character that stops short of end or runs past it is
  // rejected here.
  return (c.valid && start + c.length == end) ? start : end;
}

}  // namespace

// The offset must lie inside text, since the lead byte is read unchecked. A bad sequence reports
// the bytes before the one that broke it, at least 1, so callers always advance: E2 82 41 gives
// length 2, and 41 is then decoded on its own.
Utf8Char decode_utf8_char(std::string_view text, std::size_t offset) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[offset + i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};

  const Utf8Lead rule = utf8_lead(lead);
  if (rule.length == 0) return {kReplacement, 1, false};
  const std::size_t length = rule.length;
  // The lead's payload bits: 5, 4 or 3 for characters of 2, 3 or 4 bytes.
  char32_t code = lead & (0x7Fu >> length);

  for (std::size_t i = 1; i < length; ++i) {
    if (offset + i >= text.size()) return {kReplacement, i, false};
    const std::uint8_t next = byte(i);
    // Only the second byte's range depends on the lead, which is how UTF-8 excludes overlong forms
    // and surrogates.
    const std::uint8_t min = i == 1 ? rule.second_min : 0x80;
    const std::uint8_t max = i == 1 ? rule.second_max : 0xBF;
    if (next < min || next > max) return {kReplacement, i, false};
    code = (code << 6) | (next & 0x3F);
  }
  return {code, length, true};
}

// The limit counts characters kept, not bytes. Dropped controls do not use it up, while a bad
// sequence counts as one replacement character.
std::string clean_chars(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t offset = 0; offset < text.size() && kept < limit;) {
    const Utf8Char c = decode_utf8_char(text, offset);
    if (!is_control(c.code)) {
      if (c.valid) {
        out.append(text.substr(offset, c.length));
      } else {
        append_utf8(out, kReplacement);
      }
      ++kept;
    }
    offset += c.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t offset = 0; offset < text.size();) {
    const Utf8Char c = decode_utf8_char(text, offset);
    if (!c.valid) return false;
    offset += c.length;
  }
  return true;
}

// Returns a view into the caller's text, so that text must outlive it. Invalid bytes stop the
// trimming at either end.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Char c = decode_utf8_char(text, begin);
    if (!c.valid || !is_white_space(c.code)) break;
    begin += c.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = last_char_start(text, end);
    if (start == end || start < begin) break;
    if (!is_white_space(decode_utf8_char(text, start).code)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace ty::core
