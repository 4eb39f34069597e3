/*
 * Reduces a path or URL tail to a single file name. clean_file_name trims the text, takes the last
 * component through last_name or else the whole text, replaces forbidden characters, strips outer
 * dots and finally limits the length. Replacement comes after the split, because it would turn the
 * separators into "_".
 */
#include "file_name.hpp"

#include <vector>

#include "ty/core/text.hpp"

namespace ty::update::detail {
namespace {

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

bool is_drive_prefix(std::string_view text) {
  return text.size() >= 2 && text[1] == ':' &&
         ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

// The last name component of a path, when it has one.
std::optional<std::string_view> last_name(std::string_view text) {
  std::size_t skip_components = 0;
  if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
    // "\\server\share\a.exe" has three parts and yields "a.exe"; "\\server\share" has only the two
    // prefix parts and yields nothing.
    skip_components = 2;  // \\server\share is a prefix, not names
  } else if (is_drive_prefix(text)) {
    text.remove_prefix(2);
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the end so that the last part, which no separator closes, is also
  // collected.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i])) {
      std::string_view part = text.substr(start, i - start);
      if (!part.empty() && part != ".") parts.push_back(part);
      start = i + 1;
    }
  }
  if (parts.size() <= skip_components) return std::nullopt;
  if (parts.back() == "..") return std::nullopt;
  return parts.back();
}

bool is_replaced(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> clean_file_name(std::string_view name) {
  const std::string_view trimmed = core::trim_white_space(name);
  if (trimmed.empty()) return std::nullopt;
  // When no component is found the whole text is cleaned instead, separators included:
  // "\\server\share" becomes "__server_share".
  const std::string_view chosen = last_name(trimmed).value_or(trimmed);

  std::string replaced;
  for (std::size_t i = 0; i < chosen.size();) {
    const core::Utf8Char c = core::decode_utf8_char(chosen, i);
    // Invalid bytes are copied unchanged; only decoded characters are tested.
    if (c.valid && is_replaced(c.code)) {
      replaced += '_';
    } else {
      replaced.append(chosen.substr(i, c.length));
    }
    i += c.length;
  }
  std::string_view rest = replaced;
  while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  rest = core::trim_white_space(rest);
  // Trimming can lay a dot bare: ". . ." loses its outer dots, then its spaces, and "." remains,
  // which is refused here.
  if (rest.empty() || rest == "." || rest == "..") return std::nullopt;

  constexpr std::size_t kMaxCharacters = 180;
  std::size_t end = 0;
  for (std::size_t count = 0; end < rest.size() && count < kMaxCharacters; ++count) {
    // Counts characters rather than bytes, so the cut never falls inside a multi-byte character.
    end += core::decode_utf8_char(rest, end).length;
  }
  return std::string(rest.substr(0, end));
}

}  // namespace ty::update::detail
