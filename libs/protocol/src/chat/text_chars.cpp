#include "ty/protocol/chat/text_chars.hpp"

#include <nlohmann/json.hpp>

#include "ty/core/text.hpp"

namespace ty::protocol {

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t offset = 0; offset < text.size(); ++count) {
    offset += core::decode_utf8_char(text, offset).length;
  }
  return count;
}

std::string_view first_chars(std::string_view text, std::size_t limit) {
  std::size_t offset = 0;
  for (std::size_t taken = 0; taken < limit && offset < text.size(); ++taken) {
    offset += core::decode_utf8_char(text, offset).length;
  }
  return text.substr(0, offset);
}

std::string remove_nul_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\0') out.push_back(c);
  }
  return out;
}

std::string json_string(std::string_view text) {
  // nlohmann's serializer escapes exactly as described in the header when it
  // keeps non-ASCII characters; `replace` turns ill-formed UTF-8 into U+FFFD
  // instead of throwing.
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ty::protocol
