#pragma once
// Character-level helpers for the texts that chat and clipboard messages
// carry. A character is a Unicode scalar value; in text that is not valid
// UTF-8 each ill-formed byte sequence counts as one character.
#include <cstddef>
#include <string>
#include <string_view>

namespace ty::protocol {

std::size_t count_chars(std::string_view text);

// The first `limit` characters of `text` (the whole text when it is shorter).
std::string_view first_chars(std::string_view text, std::size_t limit);

// `text` without its U+0000 characters.
std::string remove_nul_chars(std::string_view text);

// `text` as a JSON string literal, quotes included: quotation mark and
// backslash escaped, \b \t \n \f \r for those controls, \u00xx (lower-case
// hex) for the other characters below U+0020, everything else as its UTF-8
// bytes. Ill-formed UTF-8 is written as U+FFFD, so the result is always
// valid JSON.
std::string json_string(std::string_view text);

}  // namespace ty::protocol
