/*
 * Builds a several-line picture of a parse fault: a header, the faulty line, a caret and the
 * message. The gutter is as wide as the line number, which keeps the bars aligned, and the caret's
 * padding is measured on the very text that is printed.
 */
#include "config/toml_fault.hpp"

#include "ty/core/text.hpp"

namespace ty::core::detail {

namespace {

std::string_view line_of(std::string_view document, std::uint32_t wanted) {
  if (document.starts_with("\xEF\xBB\xBF")) document.remove_prefix(3);
  std::uint32_t line = 1;
  while (line < wanted) {
    const auto end = document.find('\n');
    if (end == std::string_view::npos) return {};
    document.remove_prefix(end + 1);
    ++line;
  }
  auto text = document.substr(0, document.find('\n'));
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

// Spaces (tabs kept as tabs) up to the character at `column`, so that the
// caret stands under it however the terminal renders the line.
std::string caret_padding(std::string_view line, std::uint32_t column) {
  std::string padding;
  for (std::uint32_t i = 1; i < column; ++i) {
    // A column past the end still gets its space: for "ab" and column 4, two spaces stand for the
    // letters and a third for the missing character.
    if (line.empty()) {
      padding += ' ';
      continue;
    }
    padding += line.front() == '\t' ? '\t' : ' ';
    // Steps over a whole character, so a two-byte letter takes one space, not two.
    line.remove_prefix(decode_utf8_char(line, 0).length);
  }
  return padding;
}

}  // namespace

std::string frame_toml_fault(std::string_view document, std::uint32_t line, std::uint32_t column,
                             std::string_view message) {
  if (line == 0) line = 1;
  if (column == 0) column = 1;
  const std::string number = std::to_string(line);
  const std::string gutter(number.size(), ' ');
  const std::string_view text = line_of(document, line);

  std::string out = "TOML parse error at line " + number + ", column " + std::to_string(column);
  out += "\n" + gutter + " |\n";
  out += number + " | ";
  out += text;
  out += "\n" + gutter + " | " + caret_padding(text, column) + "^\n";
  out += message;
  return out;
}

}  // namespace ty::core::detail
