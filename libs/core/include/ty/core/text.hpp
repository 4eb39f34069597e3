#pragma once
// Small text helpers over UTF-8 strings.
#include <cstddef>
#include <string>
#include <string_view>

namespace ty::core {

// One character read from UTF-8 text.
struct Utf8Char {
  char32_t code = 0;       // U+FFFD when `valid` is false
  std::size_t length = 0;  // bytes taken: the character, or the maximal ill-formed subsequence
  bool valid = false;
};

// Reads the character that starts at byte `offset` (offset < text.size()).
Utf8Char decode_utf8_char(std::string_view text, std::size_t offset);

// Returns at most the first `limit` characters (Unicode scalar values, not
// bytes) of `text` that are not control characters; C0 and C1 controls
// (U+0000-U+001F, U+007F-U+009F) are dropped and do not count towards the
// limit. With limit 0 the result is empty. Never fails: bytes that are not
// valid UTF-8 each become U+FFFD (one replacement per maximal ill-formed
// subsequence, as the Unicode standard recommends), which counts as one
// character and is kept.
std::string clean_chars(std::string_view text, std::size_t limit);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// `text` without the Unicode white-space characters (the White_Space property:
// U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000) at both ends. Bytes that are not valid
// UTF-8 are never trimmed.
std::string_view trim_white_space(std::string_view text);

}  // namespace ty::core
