/*
 * Checks the hex encoder and its three decoders: plain, trimmed and fixed-size. The helper
 * outcome() turns either result into one string, encoding decoded bytes again, so that good and
 * bad inputs fit in one table. This makes the decoder tests depend on encode_hex, which has its
 * own test against literal text.
 */
#include "ty/core/hex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ty::core::decode_hex;
using ty::core::decode_hex_array;
using ty::core::decode_hex_trimmed;
using ty::core::encode_hex;
using ty::core::HexErrorKind;

// "ok <lower-case hex of the bytes>" or the error text.
template <class Result>
std::string outcome(const Result& result) {
  // Needs just data() and size() from a good result, so it serves both the vector and the array
  // decoders.
  if (!result) return describe(result.error());
  return "ok " + encode_hex(std::span<const std::uint8_t>(result->data(), result->size()));
}

TEST(Hex, WritesLowerCaseHighHalfFirst) {
  const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xf0, 0xab, 0xff};
  EXPECT_EQ(encode_hex(bytes), "000ff0abff");
  // The bytes arrive as char, which may be signed; 0x80 must still give "80". The explicit length
  // makes the view hold exactly three bytes.
  EXPECT_EQ(encode_hex(std::string_view("\x01\x7f\x80", 3)), "017f80");
  EXPECT_EQ(encode_hex(std::vector<std::uint8_t>{}), "");
}

TEST(Hex, ReadsEitherCaseAndNamesTheFault) {
  struct Case {
    std::string text;
    bool trimmed;
    std::string outcome;
  };
  // The text around the two-byte letter is 4 bytes long, so it passes the length check and the
  // letter is found at byte 1. Its literal is split because a hex escape would swallow the digit 0
  // that follows.
  const Case cases[] = {
      {"000FF0aBfF", false, "ok 000ff0abff"},
      {"", false, "ok "},
      {"abc", false, "Odd number of digits"},
      {"zz", false, "Invalid character 'z' at position 0"},
      {"0g", false, "Invalid character 'g' at position 1"},
      {"00ff0x", false, "Invalid character 'x' at position 5"},
      // Odd length is checked before the characters.
      {"0gx", false, "Odd number of digits"},
      // A non-ASCII character is shown whole; the position counts bytes.
      {"0\xC3\xA9"
       "0",
       false, "Invalid character '\xC3\xA9' at position 1"},
      {" 00ff ", false, "Invalid character ' ' at position 0"},
      {" \t00Ff\r\n", true, "ok 00ff"},
      // Unicode white space (no-break space, ideographic space) is trimmed too.
      {"\xC2\xA0"
       "00ff"
       "\xE3\x80\x80",
       true, "ok 00ff"},
      // Positions count in the trimmed text.
      {"   0x", true, "Invalid character 'x' at position 1"},
      {"  0 00 ", true, "Invalid character ' ' at position 1"},
      {std::string(63, 'a'), true, "Odd number of digits"},
  };
  for (const auto& c : cases) {
    const auto result = c.trimmed ? decode_hex_trimmed(c.text) : decode_hex(c.text);
    EXPECT_EQ(outcome(result), c.outcome) << '"' << c.text << '"';
  }
}

TEST(Hex, FixedSizeReadWantsExactlyThatManyBytes) {
  EXPECT_EQ(outcome(decode_hex_array<4>("DEADbeef")), "ok deadbeef");
  EXPECT_EQ(outcome(decode_hex_array<4>("deadbe")), "Invalid string length");
  EXPECT_EQ(outcome(decode_hex_array<4>("deadbeef00")), "Invalid string length");
  // 63 digits are wrong for 32 bytes in two ways; the odd number is reported before the size.
  EXPECT_EQ(outcome(decode_hex_array<32>(std::string(63, '0'))), "Odd number of digits");
  EXPECT_EQ(outcome(decode_hex_array<2>("00zz")), "Invalid character 'z' at position 2");
}

TEST(Hex, ErrorsCarryTheirKindAndWhere) {
  EXPECT_EQ(decode_hex("abc").error().kind, HexErrorKind::OddLength);
  EXPECT_EQ(decode_hex_array<4>("deadbe").error().kind, HexErrorKind::WrongLength);
  const auto bad = decode_hex_trimmed(
                       "  0\xC3\xA9"
                       "0")
                       .error();
  EXPECT_EQ(bad.kind, HexErrorKind::InvalidCharacter);
  // The two leading blanks are trimmed first, so the letter after the 0 is at position 1, not 3.
  EXPECT_EQ(bad.position, 1u);
  EXPECT_EQ(bad.character, "\xC3\xA9");
}

}  // namespace
