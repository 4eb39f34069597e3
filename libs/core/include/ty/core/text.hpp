#pragma once
// Small text helpers over UTF-8 strings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ty::core {

// What the first byte of a UTF-8 character allows: the character's length in bytes (1 for
// ASCII, 0 for a byte that cannot start one: a continuation byte, C0, C1 or F5..FF) and the
// range of its second byte. The range is narrower than 80..BF after E0 and F0 (no overlong
// forms), ED (no surrogates) and F4 (nothing above U+10FFFF); every later byte is 80..BF.
struct Utf8Lead {
  std::size_t length = 0;
  std::uint8_t second_min = 0x80;
  std::uint8_t second_max = 0xBF;
};

constexpr Utf8Lead utf8_lead(std::uint8_t lead) {
  if (lead < 0x80) return {1};
  if (lead >= 0xC2 && lead <= 0xDF) return {2};
  if (lead >= 0xE0 && lead <= 0xEF) {
    return {3, static_cast<std::uint8_t>(lead == 0xE0 ? 0xA0 : 0x80),
            static_cast<std::uint8_t>(lead == 0xED ? 0x9F : 0xBF)};
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    return {4, static_cast<std::uint8_t>(lead == 0xF0 ? 0x90 : 0x80),
            static_cast<std::uint8_t>(lead == 0xF4 ? 0x8F : 0xBF)};
  }
  return {0};
}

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
