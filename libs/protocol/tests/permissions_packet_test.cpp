/*
 * Checks how a permission set travels as a packet, the tag TYP1 followed by a JSON object, and as
 * a bare JSON value. The two routes differ in one rule: encoding and parsing a packet switch
 * screen on when another flag is set, while permissions_to_value and permissions_from_value keep
 * the flags as given. Both readers need the five flags from screen to clipboard and let chat and
 * admin be absent, but not null.
 */
#include "ty/protocol/permissions_packet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace ty::protocol {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

std::string text(const std::vector<std::uint8_t>& data) {
  return {data.begin(), data.end()};
}

// Gives nullopt both for text that is not JSON and for a value that is refused, so a refusal test
// needs well-formed JSON to prove anything about permissions_from_value.
std::optional<Permissions> from_text(std::string_view json_text) {
  auto value = core::json::parse(json_text);
  if (!value) return std::nullopt;
  return permissions_from_value(*value);
}

TEST(PermissionsTest, PacketIsTagAndCompactJsonInDeclarationOrderAfterScreenRule) {
  auto packet = encode_permissions_packet({.mouse = true});
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(text(*packet), R"(TYP1{"screen":true,"mouse":true,"keyboard":false,"files":false,)"
                           R"("clipboard":false,"chat":false,"admin":false})");

  auto all_false = encode_permissions_packet({});
  ASSERT_TRUE(all_false.has_value());
  EXPECT_EQ(parse_permissions_packet(*all_false), Permissions{});
}

TEST(PermissionsTest, RoundTripsEveryNormalisedSet) {
  // Seven flags give 2^7 = 128 sets, one bit per flag. Bits 2, mouse alone, must come back as 3,
  // screen and mouse, while bits 0 stays empty because no flag calls for screen. A new flag needs
  // another bit and a doubled bound.
  for (unsigned bits = 0; bits < 128; ++bits) {
    Permissions p{.screen = bool(bits & 1),
                  .mouse = bool(bits & 2),
                  .keyboard = bool(bits & 4),
                  .files = bool(bits & 8),
                  .clipboard = bool(bits & 16),
                  .chat = bool(bits & 32),
                  .admin = bool(bits & 64)};
    auto packet = encode_permissions_packet(p);
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(parse_permissions_packet(*packet), normalize_permissions(p)) << bits;
  }
}

TEST(PermissionsTest, ReaderAppliesScreenRuleAndOptionalFlags) {
  auto read = parse_permissions_packet(bytes(
      R"(TYP1{"screen":false,"mouse":false,"keyboard":false,"files":true,"clipboard":false})"));
  ASSERT_TRUE(read.has_value());
  // Screen was sent as false and is turned on by files. Chat and admin were not sent at all and
  // read as false.
  EXPECT_EQ(*read, (Permissions{.screen = true, .files = true}));

  // Keys in any order, unknown members skipped whatever they hold, white space around.
  read = parse_permissions_packet(bytes(
      "TYP1 \t\r\n{\"extra\":{\"a\":[1,null,{\"b\":2}]},\"clipboard\":true,\"files\":false,"
      "\"keyboard\":false,\"mouse\":false,\"screen\":false,\"admin\":true,\"z\":null} \r\n\t"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (Permissions{.screen = true, .clipboard = true, .admin = true}));
}

TEST(PermissionsTest, ReaderRefusals) {
  // White space is accepted after the tag but not before it, and a byte order mark after the tag
  // is not taken for white space. A repeated flag refuses the whole packet instead of letting the
  // first or last value win.
  const char* const refused[] = {
      "TYP1",
      "TYP",
      R"( TYP1{"screen":true,"mouse":true,"keyboard":true,"files":true,"clipboard":true})",
      "",
      R"(TYP2{"screen":true,"mouse":true,"keyboard":true,"files":true,"clipboard":true})",
      // clipboard missing
      R"(TYP1{"screen":true,"mouse":true,"keyboard":true,"files":true})",
      // optional flag null, required flag as number or string
      R"(TYP1{"screen":true,"mouse":true,"keyboard":true,"files":true,"clipboard":true,"chat":null})",
      R"(TYP1{"screen":1,"mouse":true,"keyboard":true,"files":true,"clipboard":true})",
      R"(TYP1{"screen":"true","mouse":true,"keyboard":true,"files":true,"clipboard":true})",
      R"(TYP1{"screen":[true],"mouse":true,"keyboard":true,"files":true,"clipboard":true})",
      // a flag twice
      R"(TYP1{"screen":true,"mouse":true,"keyboard":true,"files":true,"clipboard":true,"mouse":false})",
      // trailing byte, trailing second value, not an object, truncated
      R"(TYP1{"screen":true,"mouse":true,"keyboard":true,"files":true,"clipboard":true}x)",
      R"(TYP1{"screen":true,"mouse":true,"keyboard":true,"files":true,"clipboard":true}{})",
      R"(TYP1[true,true,true,true,true])",
      R"(TYP1true)",
      R"(TYP1{"screen":true,"mouse":true,"keyboard":true,"files":true,"clipboard":true)",
      "TYP1\xEF\xBB\xBF{\"screen\":true,\"mouse\":true,\"keyboard\":true,\"files\":true,"
      "\"clipboard\":true}",
  };
  for (const char* message : refused) {
    // Only the refusal is seen, not its reason, so an entry that broke two rules would keep
    // passing if one of them were lost.
    EXPECT_FALSE(parse_permissions_packet(bytes(message)).has_value()) << message;
  }
}

TEST(PermissionsTest, ValueIsUnnormalisedWithKeysInByteOrder) {
  // Mouse is on and screen stays off here, whereas a packet made from the same set says screen is
  // true. The key order differs too: sorted by bytes here, declaration order in the packet.
  const auto value = permissions_to_value({.mouse = true});
  EXPECT_EQ(value.dump(),
            R"({"admin":false,"chat":false,"clipboard":false,"files":false,"keyboard":false,)"
            R"("mouse":true,"screen":false})");
}

TEST(PermissionsTest, FromValueUsesTheSameRequiredAndOptionalKeys) {
  auto read = from_text(
      R"({"screen":false,"mouse":true,"keyboard":false,"files":false,"clipboard":false,"other":1})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, Permissions{.mouse = true});  // not normalised here

  EXPECT_FALSE(from_text(R"({"screen":false,"mouse":true,"keyboard":false,"files":false})"));
  EXPECT_FALSE(from_text(R"({"screen":false,"mouse":true,"keyboard":false,"files":false,)"
                         R"("clipboard":false,"admin":null})"));
  EXPECT_FALSE(from_text("[false,true,false,false,false]"));
}

}  // namespace
}  // namespace ty::protocol
