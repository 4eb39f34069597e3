/*
 * Pins the wire format of mouse and keyboard events: a four-byte tag, TYM1 or TYK1, followed by
 * one JSON object. Events go through the encoders and are compared as exact text, hand-written
 * messages go through the parsers, and round trips join the two. The tests also fix which error is
 * returned at which stage, from a missing tag to broken JSON to well-formed content that fails
 * validation. They share no state, so their order does not matter.
 */
#include "ty/input_control/input_events.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace ty::input_control {
namespace {

using Mouse = MouseEvent;
using Keys = KeyboardEvent;

// Copies the characters as they are, with no terminator added, so the parser sees exactly the
// bytes of the literal.
Bytes bytes(std::string_view text) {
  return {text.begin(), text.end()};
}
std::string text(const Bytes& data) {
  return {data.begin(), data.end()};
}

// Folds success and failure into one string so that a table row can be checked with a single
// comparison. The "error: " prefix cannot be mistaken for a packet, which starts with TYM1.
std::string mouse_message(const MouseEvent& event) {
  auto packet = encode_mouse_packet(event);
  return packet ? text(*packet) : "error: " + std::string(input_packet_error_text(packet.error()));
}

TEST(MouseWriterTest, WritesCompactJsonWithClampedPointsAndShortestFloats) {
  struct Case {
    MouseEvent event;
    std::string_view message;
  };
  // Points are brought into 0 to 1 before writing: 1.5 becomes 1.0, -0.2 becomes 0.0 and infinity
  // becomes 1.0, which is why infinity can be written although JSON has no such number. Whole
  // values keep their ".0". 0.000001 is still written plainly, while 1e-7 takes the exponent form.
  // The wheel delta is not clamped and may be the lowest 32-bit value.
  const Case cases[] = {
      {{Mouse::LeftClick{0.5f, 0.25f}}, R"(TYM1{"type":"leftClick","x":0.5,"y":0.25})"},
      {{Mouse::Wheel{1.5f, -0.2f, -120}}, R"(TYM1{"type":"wheel","x":1.0,"y":0.0,"delta":-120})"},
      {{Mouse::Drag{0.1f, 1e-7f, true}}, R"(TYM1{"type":"drag","x":0.1,"y":1e-7,"down":true})"},
      {{Mouse::Move{1.5e-7f, 0.000001f}}, R"(TYM1{"type":"move","x":1.5e-7,"y":0.000001})"},
      {{Mouse::RightClick{0.333333f, 0.0001f}},
       R"(TYM1{"type":"rightClick","x":0.333333,"y":0.0001})"},
      {{Mouse::DoubleClick{std::numeric_limits<float>::infinity(), 0.75f}},
       R"(TYM1{"type":"doubleClick","x":1.0,"y":0.75})"},
      {{Mouse::MiddleClick{-3.0f, 0.9999999f}},
       R"(TYM1{"type":"middleClick","x":0.0,"y":0.9999999})"},
      {{Mouse::Wheel{0.5f, 0.5f, std::numeric_limits<std::int32_t>::min()}},
       R"(TYM1{"type":"wheel","x":0.5,"y":0.5,"delta":-2147483648})"},
  };
  for (const Case& c : cases) EXPECT_EQ(mouse_message(c.event), c.message);

  // A point JSON cannot hold is the writer's failure.
  auto unwritable = encode_mouse_packet({Mouse::Move{std::nanf(""), 0.5f}});
  // NaN is not pulled into range as infinity is, so it reaches the writer. The assertion has to
  // come first, because reading error() from an expected that holds a value is undefined.
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(unwritable.error(), InputPacketError::MouseNotWritable);
}

TEST(MouseWriterTest, EveryFloatReadsBackExactly) {
  // The values lie between 0 and 1, so clamping leaves them alone and a difference could come from
  // the text form alone. 1e-45f is the smallest positive float, and 0.99999994f is the largest one
  // below 1.
  for (float x :
       {0.1f, 0.2f, 0.3f, 1.0f / 3.0f, 0.123456789f, 5e-7f, 1e-38f, 1e-45f, 0.99999994f}) {
    auto packet = encode_mouse_packet({Mouse::Move{x, 0.0f}});
    ASSERT_TRUE(packet.has_value());
    auto back = parse_mouse_packet(*packet);
    ASSERT_TRUE(back.has_value()) << text(*packet);
    // Compared for exact equality on purpose: the shortest decimal text must still lead back to
    // the same float.
    EXPECT_EQ(std::get<Mouse::Move>(back->value).x, x) << text(*packet);
  }
}

TEST(MouseReaderTest, AcceptedBodies) {
  struct Case {
    std::string_view body;
    MouseEvent expected;
  };
  // Fields may come in any order, whole numbers are fine as coordinates, and fields the variant
  // does not use are skipped, so a move may carry a "delta" that is a string. Reading clamps as
  // writing does: 2.5e0 becomes 1.0, and 1e300, which is too large for a float, also becomes 1.0.
  // Whitespace around the object is allowed.
  const Case cases[] = {
      {R"({"type":"move","x":1,"y":0})", {Mouse::Move{1.0f, 0.0f}}},
      {R"({"x":0.5,"y":0.25,"type":"leftClick"})", {Mouse::LeftClick{0.5f, 0.25f}}},
      {R"({"type":"move","x":0.5,"y":0.5,"delta":"skipped","other":{"a":[1,2]}})",
       {Mouse::Move{0.5f, 0.5f}}},
      {R"({"type":"wheel","x":2.5e0,"y":-1,"delta":-2147483648})",
       {Mouse::Wheel{1.0f, 0.0f, std::numeric_limits<std::int32_t>::min()}}},
      {R"({"type":"wheel","x":0,"y":0,"delta":2147483647})",
       {Mouse::Wheel{0.0f, 0.0f, 2147483647}}},
      {R"({"type":"drag","x":1e300,"y":-1e300,"down":false})", {Mouse::Drag{1.0f, 0.0f, false}}},
      {" \t{\"type\":\"rightClick\",\"x\":0.1,\"y\":0.2} \r\n", {Mouse::RightClick{0.1f, 0.2f}}},
  };
  for (const Case& c : cases) {
    auto read = parse_mouse_packet(bytes("TYM1" + std::string(c.body)));
    // ASSERT leaves the test at the first failing row, since dereferencing a failed result below
    // would be undefined.
    ASSERT_TRUE(read.has_value()) << c.body << ": " << input_packet_error_text(read.error());
    EXPECT_EQ(*read, c.expected) << c.body;
  }
}

TEST(MouseReaderTest, RefusedMessages) {
  struct Case {
    std::string_view message;
    InputPacketError error;
  };
  // A bare "TYM1" with no body counts as a missing tag, not as a broken body, and the tag is
  // case-sensitive. A wheel delta must be written as a 32-bit integer: 120.0 and 1e2 are refused
  // despite being whole, and -2147483649 is one below the range. A repeated field is refused even
  // when both values agree, and so is anything but whitespace after the object.
  const Case cases[] = {
      {"TYM1", InputPacketError::MouseTagMissing},
      {"TYM", InputPacketError::MouseTagMissing},
      {R"(TYK1{"type":"move","x":0,"y":0})", InputPacketError::MouseTagMissing},
      {R"(tym1{"type":"move","x":0,"y":0})", InputPacketError::MouseTagMissing},
      {R"(TYM1{"type":"wheel","x":0,"y":0,"delta":120.0})", InputPacketError::MouseBodyBroken},
      {R"(TYM1{"type":"wheel","x":0,"y":0,"delta":1e2})", InputPacketError::MouseBodyBroken},
      {R"(TYM1{"type":"wheel","x":0,"y":0,"delta":3000000000})", InputPacketError::MouseBodyBroken},
      {R"(TYM1{"type":"wheel","x":0,"y":0,"delta":-2147483649})",
       InputPacketError::MouseBodyBroken},
      {R"(TYM1{"type":"wheel","x":0,"y":0})", InputPacketError::MouseBodyBroken},
      {R"(TYM1{"type":"Move","x":0,"y":0})", InputPacketError::MouseBodyBroken},
      {R"(TYM1{"x":0,"y":0})", InputPacketError::MouseBodyBroken},
      {R"(TYM1{"type":"move","type":"move","x":0,"y":0})", InputPacketError::MouseBodyBroken},
      {R"(TYM1{"type":1,"x":0,"y":0})", InputPacketError::MouseBodyBroken},
      {R"(TYM1{"type":"move","x":0,"x":1,"y":0})", InputPacketError::MouseBodyBroken},
      {R"(TYM1{"type":"move","x":null,"y":0})", InputPacketError::MouseBodyBroken},
      {R"(TYM1{"type":"move","x":"0.5","y":0})", InputPacketError::MouseBodyBroken},
      {R"(TYM1{"type":"drag","x":0,"y":0})", InputPacketError::MouseBodyBroken},
      {R"(TYM1{"type":"drag","x":0,"y":0,"down":1})", InputPacketError::MouseBodyBroken},
      {R"(TYM1{"type":"move","x":0,"y":0}x)", InputPacketError::MouseBodyBroken},
      {R"(TYM1{"type":"move","x":0,"y":0}{})", InputPacketError::MouseBodyBroken},
      {R"(TYM1["move",0,0])", InputPacketError::MouseBodyBroken},
  };
  for (const Case& c : cases) {
    auto read = parse_mouse_packet(bytes(c.message));
    ASSERT_FALSE(read.has_value()) << c.message;
    EXPECT_EQ(read.error(), c.error) << c.message;
  }
}

TEST(MouseReaderTest, ArgumentErrorsNameWhatWasExpected) {
  // These readers take the JSON without its tag and return a message string as the error. The
  // checks look for a fragment, so the rest of the wording may change.
  auto missing = read_mouse_event_json(R"({"type":"wheel","x":0,"y":0})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("struct variant MouseEvent::Wheel"), std::string::npos)
      << missing.error();
  auto tag = read_mouse_event_json(R"({"type":true,"x":0,"y":0})");
  ASSERT_FALSE(tag.has_value());
  EXPECT_NE(tag.error().find("variant identifier"), std::string::npos) << tag.error();
  // A null key is an error even though the field may be left out, as the first row of ReaderTable
  // shows.
  auto keys = read_keyboard_event_json(R"({"type":"keyDown","code":"KeyA","key":null})");
  ASSERT_FALSE(keys.has_value());
  EXPECT_NE(keys.error().find("struct variant KeyboardEvent::KeyDown"), std::string::npos)
      << keys.error();
}

TEST(KeyCodeTest, ValidationTable) {
  struct Case {
    std::string code;
    std::optional<std::string> expected;
  };
  // Trimming covers Unicode spaces such as U+00A0, U+3000 and U+2028, not just ASCII ones. The
  // limit of 32 applies after trimming: 32 letters and two spaces pass, 33 letters do not. Inside
  // the code an underscore is accepted, while a space, a hyphen or a letter such as Ç is refused.
  const Case cases[] = {
      {" PageDown ", "PageDown"},
      {"\t\u00a0\u3000KeyA\u2028\n", "KeyA"},
      {"F_1", "F_1"},
      {"Page Down", std::nullopt},
      {"Page-Down", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::string(32, 'a') + "  ", std::string(32, 'a')},
      {std::string(33, 'a'), std::nullopt},
      {"Key\u00c7", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_key_code(c.code), c.expected) << c.code;
}

TEST(KeyboardSanitiseTest, CutsKeyAndTextByCharacters) {
  auto key = sanitize_keyboard_event({Keys::KeyDown{" KeyA ", "abcdefghij", true, false, true}});
  ASSERT_TRUE(key.has_value());
  // The code is trimmed, and the ten-character key is cut to its first eight. The modifier flags
  // pass through unchanged.
  EXPECT_EQ(*key, (Keys{Keys::KeyDown{"KeyA", "abcdefgh", true, false, true, false}}));

  // Eight two-byte characters are eight characters, not sixteen bytes.
  const std::string turkish = "çğışöüÇĞ";
  // The eight Turkish letters take 16 bytes, so a limit counted in bytes would cut half of them.
  // Here the ninth character, x, is the one dropped.
  auto wide = sanitize_keyboard_event({Keys::KeyUp{"ShiftLeft", turkish + "x"}});
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(std::get<Keys::KeyUp>(wide->value).key, turkish);

  std::string forty(40, 'a');
  auto cut = sanitize_keyboard_event({Keys::Text{forty}});
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(std::get<Keys::Text>(cut->value).text, std::string(32, 'a'));

  std::string emoji;
  for (int i = 0; i < 33; ++i) emoji += "\U0001F600";
  auto whole = sanitize_keyboard_event({Keys::Text{emoji}});
  ASSERT_TRUE(whole.has_value());
  // 33 emoji of four bytes make 132 bytes. Keeping 32 characters leaves 128 bytes, with no emoji
  // split in the middle.
  EXPECT_EQ(std::get<Keys::Text>(whole->value).text.size(), 128u);

  // Empty text is refused, yet text made of whitespace is kept as it is: unlike a code, text is
  // not trimmed. A bad code refuses the whole event.
  EXPECT_FALSE(sanitize_keyboard_event({Keys::Text{""}}).has_value());
  EXPECT_EQ(sanitize_keyboard_event({Keys::Text{" \t\r\n"}}), (Keys{Keys::Text{" \t\r\n"}}));
  EXPECT_FALSE(sanitize_keyboard_event({Keys::KeyDown{"Key A"}}).has_value());
}

TEST(KeyboardPacketTest, WriterFormatAndErrors) {
  // The encoder sanitises by itself, so the spaces around the code are gone from the packet.
  // "PageDown" is exactly eight characters and survives as a key uncut.
  auto down = encode_keyboard_packet({Keys::KeyDown{" PageDown ", "PageDown", false, true}});
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(text(*down), R"(TYK1{"type":"keyDown","code":"PageDown","key":"PageDown",)"
                         R"("ctrl":false,"alt":true,"shift":false,"meta":false})");

  auto typed = encode_keyboard_packet({Keys::Text{"a\"\\\b\t\n\f\r\x01\x1f\x7f é€"}});
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(text(*typed),
            "TYK1{\"type\":\"text\",\"text\":\"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f é€\"}");

  auto empty = encode_keyboard_packet({Keys::Text{""}});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), InputPacketError::KeyboardInvalid);
  // The byte 0xFF is never valid in UTF-8. It gets past the sanitising step and fails in the
  // writer, hence a different error from that of the empty text above.
  auto broken = encode_keyboard_packet({Keys::Text{"\xff"}});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), InputPacketError::KeyboardNotWritable);
}

TEST(KeyboardPacketTest, ReaderTable) {
  struct Case {
    std::string_view message;
    std::expected<KeyboardEvent, InputPacketError> expected;
  };
  const auto refused = [](InputPacketError e) { return std::unexpected(e); };
  // KeyboardBodyBroken means the JSON or its fields have the wrong shape, such as a missing code
  // or a null flag. KeyboardBodyInvalid means the shape was right but sanitising refused the
  // content, such as empty text or "Page Down". Accepted events come back sanitised: " PageDown "
  // is trimmed, and "PageDownXYZ" is cut to eight characters. Missing key and flags take their
  // defaults.
  const Case cases[] = {
      {R"(TYK1{"type":"keyDown","code":"KeyQ"})", Keys{Keys::KeyDown{"KeyQ"}}},
      {R"(TYK1{"code":" PageDown ","type":"keyUp","shift":true,"key":"PageDownXYZ"})",
       Keys{Keys::KeyUp{"PageDown", "PageDown", false, false, true, false}}},
      {R"(TYK1{"type":"text","text":"a\r\nb\u00e9"})", Keys{Keys::Text{"a\r\nbé"}}},
      {R"(TYK1{"type":"text","text":" "})", Keys{Keys::Text{" "}}},
      {R"(TYK1{"type":"keyDown","code":"KeyA","key":null})",
       refused(InputPacketError::KeyboardBodyBroken)},
      {R"(TYK1{"type":"keyDown","code":"KeyA","ctrl":null})",
       refused(InputPacketError::KeyboardBodyBroken)},
      {R"(TYK1{"type":"keyDown","key":"a"})", refused(InputPacketError::KeyboardBodyBroken)},
      {R"(TYK1{"type":"keyDown","code":"KeyA","ctrl":"yes"})",
       refused(InputPacketError::KeyboardBodyBroken)},
      {R"(TYK1{"type":"text"})", refused(InputPacketError::KeyboardBodyBroken)},
      {R"(TYK1{"type":"text","text":""})", refused(InputPacketError::KeyboardBodyInvalid)},
      {R"(TYK1{"type":"keyDown","code":"Page Down"})",
       refused(InputPacketError::KeyboardBodyInvalid)},
      {R"(TYK1{"type":"keyDown","code":"KeyA"} x)", refused(InputPacketError::KeyboardBodyBroken)},
      {"TYK1", refused(InputPacketError::KeyboardTagMissing)},
      {R"(TYM1{"type":"text","text":"a"})", refused(InputPacketError::KeyboardTagMissing)},
  };
  for (const Case& c : cases) {
    // Comparing two expected values checks both whether they succeeded and the event or error
    // inside, so one line covers accepted and refused rows.
    EXPECT_EQ(parse_keyboard_packet(bytes(c.message)), c.expected) << c.message;
  }
}

TEST(KeyboardPacketTest, RoundTripKeepsEveryVariant) {
  // These events are already in sanitised form, with trimmed codes, keys of at most eight
  // characters and short text. Otherwise encoding would change them and the comparison below would
  // fail.
  const KeyboardEvent events[] = {
      {Keys::KeyDown{"ControlLeft", "Control", true, false, false, true}},
      {Keys::KeyUp{"F24", "", false, true, true, false}},
      {Keys::Text{"Merhaba dünya\t\"€\"\U0001F600"}},
  };
  for (const KeyboardEvent& event : events) {
    auto packet = encode_keyboard_packet(event);
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(parse_keyboard_packet(*packet), event) << text(*packet);
  }
}

TEST(InputPacketErrorTest, EveryKindHasItsText) {
  const std::pair<InputPacketError, std::string_view> texts[] = {
      {InputPacketError::MouseNotWritable, "mouse json"},
      {InputPacketError::MouseTagMissing, "mouse başlığı yok"},
      {InputPacketError::MouseBodyBroken, "mouse gövdesi bozuk"},
      {InputPacketError::KeyboardInvalid, "klavye olayı geçersiz"},
      {InputPacketError::KeyboardNotWritable, "keyboard json"},
      {InputPacketError::KeyboardTagMissing, "keyboard başlığı yok"},
      {InputPacketError::KeyboardBodyBroken, "keyboard gövdesi bozuk"},
      {InputPacketError::KeyboardBodyInvalid, "keyboard gövdesi geçersiz"},
  };
  // The binding named text hides the helper function of the same name inside this loop.
  for (const auto& [error, text] : texts) EXPECT_EQ(input_packet_error_text(error), text);
}

}  // namespace
}  // namespace ty::input_control
