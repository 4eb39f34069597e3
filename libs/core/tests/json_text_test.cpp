/*
 * Runs append_string over plain, long, escaped and non-ASCII strings, with text already in the
 * output so that overwriting it would show.
 */
#include "ty/core/json_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

// The writer's text must be the one nlohmann's dump() gives, character for character.
TEST(JsonText, WritesStringsAsDumpDoes) {
  std::string all_bytes_below_128;
  for (int c = 0; c < 128; ++c) all_bytes_below_128.push_back(static_cast<char>(c));
  // The last entry gives its length, 10, because a plain literal would end at the embedded nul.
  const std::string texts[] = {
      "",
      "plain",
      std::string(700'000, 'f'),
      all_bytes_below_128,
      "tab\there \"quoted\" back\\slash/",
      "Ay\xC5\x9F"
      "e \xE2\x82\xAC \xF0\x9F\x98\x80 and \x01",
      std::string("nul\0inside", 10),
  };
  for (const std::string& text : texts) {
    std::string out = "prefix:";
    ty::core::json::append_string(out, text);
    EXPECT_EQ(out, "prefix:" + nlohmann::json(text).dump()) << text.substr(0, 40);
  }
  std::string out;
  // C3 opens a two-byte sequence, but 28 cannot continue it.
  EXPECT_THROW(ty::core::json::append_string(out, "bad \xC3\x28"), nlohmann::json::type_error);
}

}  // namespace
