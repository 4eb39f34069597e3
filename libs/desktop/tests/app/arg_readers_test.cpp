// The readers of structured command arguments, as tables of JSON texts and
// what each reads as or the key its refusal names.
#include <gtest/gtest.h>

#include "ty/core/text.hpp"
#include "ty/desktop/app/arg_readers.hpp"

namespace ty::desktop::app {
namespace {

namespace json = ty::core::json;
using input_control::KeyboardEvent;
using input_control::MouseEvent;
using ty::protocol::Permissions;

// Feeds small JSON texts through the argument readers and compares either the value read or a
// fragment of the refusal. A text goes through `parsed` first, which records a failure and hands
// back a default value when the text is not JSON, so a typo in a table shows as its own failure.
// The tables then go row by row through one reader. The last test leaves JSON and checks helpers
// that cut, clean and convert text by character.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(json::Value{});
}

// `names` is searched for as a substring, so a row pins just the key or the kind of refusal and
// leaves the rest of the wording free.
struct Refusal {
  const char* json;
  const char* names;  // a part of the reason
};

TEST(ReadPermissions, ReadsObjectsAndArrays) {
  struct Case {
    const char* json;
    ty::protocol::Permissions expected;
  };
  // Screen is the first of the seven flags. The first row's object leaves out `chat` and `admin`,
  // and the five-entry array stops before them; both still equal this value, so the two flags
  // default to false.
  const ty::protocol::Permissions screen_only{true, false, false, false, false, false, false};
  for (const Case& c : std::initializer_list<Case>{
           {R"({"screen":true,"mouse":false,"keyboard":false,"files":false,"clipboard":false})",
            screen_only},
           {R"({"admin":true,"chat":true,"clipboard":true,"files":true,"keyboard":true,)"
            R"("mouse":true,"screen":false,"other":null,"Screen":5})",
            {false, true, true, true, true, true, true}},
           {"[true,false,false,false,false]", screen_only},
           {"[false,false,false,false,false,true,true]",
            {false, false, false, false, false, true, true}},
       }) {
    // The assertion has to come before `*read`, because dereferencing a refused result is
    // undefined. `read.error()` in the message is evaluated only when the assertion fails, which
    // is when an error exists.
    auto read = read_permissions(parsed(c.json));
    ASSERT_TRUE(read.has_value()) << c.json << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.json;
  }
}

// Leaving `chat` out is fine, but giving it as null is refused: a default covers absence, not a
// wrong kind. The array form is bounded too, with 3 entries too few and 8 too many.
TEST(ReadPermissions, RefusesWithAReasonNamingTheKey) {
  for (const Refusal& c : std::initializer_list<Refusal>{
           {R"({"screen":true,"mouse":false,"keyboard":false,"files":false})", "`clipboard`"},
           {R"({"screen":true,"mouse":false,"keyboard":false,"files":false,"clipboard":false,)"
            R"("chat":null})",
            "`chat`: invalid type: null"},
           // The first wrong kind in byte order of the keys is the one named.
           {R"({"screen":1,"admin":"x","mouse":false,"keyboard":false,"files":false,)"
            R"("clipboard":false})",
            "`admin`"},
           // Wrong kinds come before missing keys.
           {R"({"screen":"yes"})", "`screen`"},
           {"[true,false,false]", "invalid length 3"},
           {"[true,false,false,false,false,false,false,false]", "invalid length 8"},
           {"[true,false,false,false,1]", "`clipboard`"},
           {"null", "invalid type: null"},
           {"true", "invalid type: boolean"},
           {R"("all")", "invalid type: string"},
       }) {
    auto read = read_permissions(parsed(c.json));
    ASSERT_FALSE(read.has_value()) << c.json;
    EXPECT_NE(read.error().find(c.names), std::string::npos) << c.json << ": " << read.error();
  }
}

// Coordinates are not clamped: x 2.5 and y -3 come out unchanged, so limiting them is left to
// whoever uses the event. `type` may stand anywhere in the object, unknown keys are ignored, and
// the array form puts the type first and the fields after it in order.
TEST(ReadMouseEvent, ReadsEachVariantAndKeepsTheValuesAsGiven) {
  struct Case {
    const char* json;
    MouseEvent expected;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"type":"move","x":1,"y":0.25})", {MouseEvent::Move{1.0f, 0.25f}}},
           {R"({"y":-3,"x":2.5,"type":"leftClick"})", {MouseEvent::LeftClick{2.5f, -3.0f}}},
           {R"({"type":"rightClick","x":0,"y":0})", {MouseEvent::RightClick{0, 0}}},
           {R"({"type":"doubleClick","x":0.5,"y":0.5,"extra":[]})",
            {MouseEvent::DoubleClick{0.5f, 0.5f}}},
           {R"({"type":"middleClick","x":0.1,"y":0.9})", {MouseEvent::MiddleClick{0.1f, 0.9f}}},
           {R"({"type":"wheel","x":0.5,"y":0.5,"delta":-120})",
            {MouseEvent::Wheel{0.5f, 0.5f, -120}}},
           {R"({"type":"drag","x":0.5,"y":0.5,"down":true})", {MouseEvent::Drag{0.5f, 0.5f, true}}},
           {R"(["wheel",0.5,0.5,2147483647])", {MouseEvent::Wheel{0.5f, 0.5f, 2147483647}}},
       }) {
    auto read = read_mouse_event(parsed(c.json));
    ASSERT_TRUE(read.has_value()) << c.json << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.json;
  }
}

// The two bad deltas differ in kind. 1.5 is not an integer, so its type is wrong; 2147483648 is an
// integer but one above the 32-bit maximum, so its value is wrong. Array lengths count the type
// entry, which makes `["move",0.5]` length 2. A new variant also changes the list of expected
// names here.
TEST(ReadMouseEvent, Refusals) {
  for (const Refusal& c : std::initializer_list<Refusal>{
           {R"({"type":"wheel","x":0.5,"y":0.5})", "`delta`"},
           {R"({"type":"wheel","x":0.5,"y":0.5,"delta":1.5})", "`delta`: invalid type"},
           {R"({"type":"wheel","x":0.5,"y":0.5,"delta":2147483648})", "`delta`: invalid value"},
           {R"({"type":"drag","x":0.5,"y":0.5,"down":null})", "`down`"},
           {R"({"x":0.5,"y":0.5})", "`type`"},
           {R"({"type":"scroll","x":0.5,"y":0.5})",
            "expected one of `move`, `leftClick`, `rightClick`, `doubleClick`, `middleClick`, "
            "`wheel`, `drag`"},
           {R"({"type":"move","x":"0.5","y":0.5})", "`x`"},
           {R"(["move",0.5])", "invalid length 2"},
           {"[]", "invalid length 0"},
           {"7", "invalid type: integer"},
       }) {
    auto read = read_mouse_event(parsed(c.json));
    ASSERT_FALSE(read.has_value()) << c.json;
    EXPECT_NE(read.error().find(c.names), std::string::npos) << c.json << ": " << read.error();
  }
}

// `code` and `text` are required, while `key` defaults to empty text and the four modifiers to
// false. In the expected values `ctrl` is the first modifier and `meta` the last. An array may
// stop early: `["keyDown","Enter","Enter",false,true]` sets the second modifier and leaves the
// remaining two false.
TEST(ReadKeyboardEvent, ReadsVariantsWithTheirDefaults) {
  struct Case {
    const char* json;
    KeyboardEvent expected;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"type":"keyDown","code":"KeyA"})",
            {KeyboardEvent::KeyDown{"KeyA", "", false, false, false, false}}},
           {R"({"type":"keyUp","code":"KeyA","key":"a","ctrl":true,"meta":true})",
            {KeyboardEvent::KeyUp{"KeyA", "a", true, false, false, true}}},
           {R"({"type":"text","text":"çok uzun olmayan"})",
            {KeyboardEvent::Text{"çok uzun olmayan"}}},
           {R"(["keyDown","Enter","Enter",false,true])",
            {KeyboardEvent::KeyDown{"Enter", "Enter", false, true, false, false}}},
       }) {
    auto read = read_keyboard_event(parsed(c.json));
    ASSERT_TRUE(read.has_value()) << c.json << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.json;
  }
  // A modifier may be missing but not of a wrong kind, so `"shift":"no"` is refused rather than
  // read as false.
  for (const Refusal& c : std::initializer_list<Refusal>{
           {R"({"type":"keyUp","key":"a"})", "`code`"},
           {R"({"type":"text"})", "`text`"},
           {R"({"type":"keyDown","code":"KeyA","shift":"no"})", "`shift`"},
           {R"({"type":"press","code":"KeyA"})", "`keyDown`, `keyUp`, `text`"},
       }) {
    auto read = read_keyboard_event(parsed(c.json));
    ASSERT_FALSE(read.has_value()) << c.json;
    EXPECT_NE(read.error().find(c.names), std::string::npos) << c.json << ": " << read.error();
  }
}

// An empty array is a valid empty list, one entry that is not a string refuses the whole list, and
// an object with numeric keys does not pass for an array.
TEST(ReadTextList, AcceptsOnlyArraysOfStrings) {
  EXPECT_EQ(read_text_list(parsed("[]")).value(), std::vector<std::string>{});
  EXPECT_EQ(read_text_list(parsed(R"(["/a","/b c"])")).value(),
            (std::vector<std::string>{"/a", "/b c"}));
  for (const char* text : {R"(["/a",1])", R"("/a")", "null", R"({"0":"/a"})"}) {
    EXPECT_FALSE(read_text_list(parsed(text)).has_value()) << text;
  }
}

TEST(TextHelpers, CountCharactersNotBytes) {
  // The letter ç takes two bytes in UTF-8, so a cut after two bytes would give just "ç"; counting
  // characters gives "ço".
  EXPECT_EQ(collect_chars("çok", 2), "ço");
  EXPECT_EQ(collect_chars("ab", 5), "ab");
  EXPECT_EQ(collect_chars("ab", 0), "");
  // The tab is dropped without using up the limit of 2, otherwise the result would be "a". The
  // literal is split before the c because c is a hex digit and would be read as part of the `\x85`
  // escape.
  EXPECT_EQ(core::clean_chars("a\tb\xC2\x85"
                              "c",
                              2),
            "ab");
  EXPECT_EQ(chars_to_string(U"çğ€😀"), "çğ€😀");
  // 0xD800 is a lone surrogate and has no valid UTF-8 form, so U+FFFD, the three bytes EF BF BD,
  // takes its place.
  EXPECT_EQ(chars_to_string(std::u32string{char32_t{0xD800}}), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace ty::desktop::app
