/*
 * Makes names that arrive as raw bytes fit to show or to use as a single file name in a folder.
 * Sanitizing first cuts a path down to its last component, then replaces or drops characters one
 * code point at a time, and finally strips dots and limits the length. Building a target path runs
 * that same cleaning and then checks that the result still lies under the folder. Nothing here
 * touches the disk.
 */
#include "ty/desktop/files/file_names.hpp"

#include <unicode/uchar.h>

#include <string_view>
#include <vector>

#include "ty/core/text.hpp"

namespace ty::desktop::files {
namespace {

// Encodes one code point without checking it, so callers must pass a valid one. U+0131 takes the
// two-byte branch: 0x131 >> 6 is 4, giving 0xC4, and the low six bits 0x31 give 0xB1.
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

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The parts are views into `text` and must not outlive it. The end of the text counts as a
// separator and empty parts are dropped, so "a//b\c" gives a, b, c.
std::vector<std::string_view> split_components(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i])) {
      if (i > start) parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// The last name component of `text` read as a Windows path (either slash,
// drive letters, UNC and device prefixes), or nothing when it ends in ".." or
// has no name at all.
std::optional<std::string_view> last_name_component(std::string_view text) {
  std::size_t skip_components = 0;
  if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
    // \\server\share\..., \\?\C:\..., \\?\UNC\server\share\..., \\.\device\...
    text.remove_prefix(2);
    const auto parts = split_components(text);
    if (!parts.empty() && (parts[0] == "?" || parts[0] == ".")) {
      // Skips what names the share or device: "\\server\share\a.txt" drops server and share, while
      // "\\?\UNC\server\share\a.txt" drops four parts. If nothing remains after the skip, there is
      // no name.
      skip_components = (parts.size() > 1 && parts[1] == "UNC") ? 4 : 2;
    } else {
      skip_components = 2;
    }
  } else if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') {
    text.remove_prefix(2);
  }
  auto parts = split_components(text);
  std::vector<std::string_view> names;
  for (std::size_t i = skip_components; i < parts.size(); ++i) {
    if (parts[i] != ".") names.push_back(parts[i]);
  }
  // Only a final ".." matters: "a/../b" still gives "b".
  if (names.empty() || names.back() == "..") return std::nullopt;
  return names.back();
}

bool is_reserved(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '<' || c == '>' || c == ':' || c == '"' ||
         c == '/' || c == '\\' || c == '|' || c == '?' || c == '*';
}

}  // namespace

std::string display_text(std::string_view bytes) {
  if (core::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t at = 0; at < bytes.size();) {
    const core::Utf8Char c = core::decode_utf8_char(bytes, at);
    append_utf8(out, c.code);
    at += c.length;
  }
  return out;
}

std::optional<std::string> sanitize_file_name(std::string_view name) {
  std::string_view text = core::trim_white_space(name);
  if (text.empty()) return std::nullopt;
  // Without a usable last component the whole text goes on, and its separators become underscores
  // below: "a/.." turns into "a_.." and ends as "a_".
  if (auto last = last_name_component(text)) text = *last;

  std::string cleaned;
  cleaned.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const core::Utf8Char c = core::decode_utf8_char(text, at);
    at += c.length;
    if (is_reserved(c.code)) {
      cleaned.push_back('_');
    } else if (u_charType(static_cast<UChar32>(c.code)) == U_FORMAT_CHAR) {
      continue;  // invisible, and able to reorder what the user sees
    } else {
      append_utf8(cleaned, c.code);
    }
  }

  // Leading dots go so that the name is not hidden, and a name made of dots alone becomes empty
  // and is refused.
  std::string_view rest = cleaned;
  while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  rest = core::trim_white_space(rest);
  if (rest.empty() || rest == "." || rest == "..") return std::nullopt;

  // `end` is a byte offset while `count` counts code points, so the cut never splits a multi-byte
  // character.
  std::size_t end = 0;
  for (std::size_t count = 0; end < rest.size() && count < kMaxNameChars; ++count)
    end += core::decode_utf8_char(rest, end).length;
  return std::string(rest.substr(0, end));
}

std::optional<std::filesystem::path> target_path(const std::filesystem::path& folder,
                                                 std::string_view name) {
  const auto clean = sanitize_file_name(name);
  if (!clean) return std::nullopt;
  const std::filesystem::path joined = folder / std::filesystem::path(*clean);
  // This also refuses a folder that itself contains "..".
  for (const auto& part : joined) {
    if (part == "..") return std::nullopt;
  }
  // Compares component by component, because joining with an absolute path would replace the
  // folder instead of extending it.
  auto joined_part = joined.begin();
  for (const auto& folder_part : folder) {
    if (folder_part.empty()) continue;  // the empty last element of "dir/"
    if (joined_part == joined.end() || *joined_part != folder_part) return std::nullopt;
    ++joined_part;
  }
  return joined;
}

}  // namespace ty::desktop::files
