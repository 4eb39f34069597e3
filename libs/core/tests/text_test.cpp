#include "ty/core/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ty::core::clean_chars;

TEST(CleanChars, KeepsFirstCharactersDroppingControls) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"abcdef", 3, "abc"},
      {"abc", 0, ""},
      {"", 5, ""},
      // Characters, not bytes: six two-byte letters cut after three.
      {"\xC3\xA7\xC4\x9F\xC3\xBC\xC5\x9F\xC4\xB0\xC3\xB6", 3, "\xC3\xA7\xC4\x9F\xC3\xBC"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
      // C0 controls, DEL and C1 controls are dropped and not counted.
      {"a\x01\tb\nc\rd", 3, "abc"},
      {std::string("\0\0ab", 4), 1, "a"},
      {"x\x7Fy\xC2\x85z\xC2\x9F!", 10, "xyz!"},
      // U+00A0 is the first character after the C1 range: kept.
      {"\xC2\xA0", 1, "\xC2\xA0"},
      // Invalid UTF-8: one U+FFFD per maximal ill-formed subsequence, counted.
      {"a\xFF"
       "b",
       5, "a" + fffd + "b"},
      {"\xE2\x82", 5, fffd},
      {"\xE2\x82z", 5, fffd + "z"},
      {"\xED\xA0\x80", 5, fffd + fffd + fffd},  // an encoded surrogate
      {"\xC0\xAF", 5, fffd + fffd},             // an overlong "/"
      {"\xFF\xFF\xFF", 2, fffd + fffd},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_chars(c.text, c.limit), c.expected) << c.text;
}

TEST(TextHelpers, TrimsUnicodeWhiteSpaceAndChecksUtf8) {
  using ty::core::trim_white_space;
  EXPECT_EQ(trim_white_space(" \t\r\n x y \x0B\x0C"), "x y");
  EXPECT_EQ(trim_white_space("\xE2\x80\xA8\xC2\x85"
                             "a"
                             "\xE3\x80\x80\xC2\xA0"),
            "a");
  EXPECT_EQ(trim_white_space("   "), "");
  // A stray byte at an end is not white space; U+200B (zero width) is not either.
  EXPECT_EQ(trim_white_space(" a\x80 "), "a\x80");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B"
                             "a"),
            "\xE2\x80\x8B"
            "a");

  EXPECT_TRUE(ty::core::is_valid_utf8("a\xC3\xA7\xF0\x9F\x98\x80"));
  EXPECT_FALSE(ty::core::is_valid_utf8("\xED\xA0\x80"));
  EXPECT_FALSE(ty::core::is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(ty::core::is_valid_utf8("\xC3"));
}

}  // namespace
