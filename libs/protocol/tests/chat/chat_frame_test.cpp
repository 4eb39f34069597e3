/*
 * Exercises the chat text rules, the creation of messages, the JSON chat frame and the five-byte
 * signal frame. ChatMessage::create trims and limits what it is given, while messages built
 * directly as aggregates reach the encoder with their fields untouched. Decoding applies the text
 * rules again but keeps ids as received, so the two ways in have different limits. Chat frames
 * start with RCH1 and signals with RCS1, and each decoder refuses the other's prefix.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "ty/core/time.hpp"
#include "ty/protocol/chat/chat_frame.hpp"
#include "ty/protocol/chat/chat_message.hpp"
#include "ty/protocol/chat/chat_signal.hpp"
#include "ty/protocol/chat/text_chars.hpp"

namespace {

using namespace ty::protocol;
using ty::core::u128;
using namespace std::string_literals;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Repeats whole pieces, so a multi-byte character is never split and times counts characters when
// the piece is one character.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ChatText, SanitisesByCharactersNotBytes) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  const std::string turkish_2000 = repeat("ğ", 2000);  // 4,000 bytes
  // The s suffix keeps the NULs inside the literals, which would otherwise end the text early.
  // NULs are dropped, the ends are trimmed, and then the text is cut to 2,000 characters. The
  // order shows in the row with 1,999 y: after trimming, three spaces and z follow, the cut keeps
  // one space, and the result is not trimmed again.
  const std::vector<Case> cases = {
      {" \t\0\n\0 "s, std::nullopt},  // only space and NUL
      {"", std::nullopt},
      {"\xE3\x80\x80 a\0b \xC2\xA0"s, std::string("ab")},  // U+3000, NBSP trimmed
      {repeat("x", 2001), repeat("x", 2000)},
      {repeat("x", 2000), repeat("x", 2000)},
      {turkish_2000, turkish_2000},
      {turkish_2000 + "ş", turkish_2000},
      {"  " + repeat("y", 1999) + "   z", repeat("y", 1999) + " "},  // cut leaves a space
      {"ok \xFF", std::nullopt},                                     // not UTF-8
  };
  for (const auto& c : cases) {
    // Only the first 40 bytes of the input are printed, since some inputs are thousands of bytes
    // long.
    EXPECT_EQ(sanitize_chat_text(c.input), c.expected) << c.input.substr(0, 40);
  }
}

TEST(ChatMessageCreate, ChecksSessionIdAndMakesVersion4Ids) {
  const std::string id64(64, 'a');
  // The session id is 67 characters long as passed and 64 once trimmed. It is accepted, so the
  // limit applies after trimming.
  auto message = ChatMessage::create(" hi ", "  " + id64 + "\n", ChatSender::Viewer, 42);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->session_id, id64);
  EXPECT_EQ(message->text, "hi");
  EXPECT_EQ(message->sender, ChatSender::Viewer);
  EXPECT_EQ(message->timestamp_unix_ms, u128{42});
  // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the values
  // its two fixed variant bits allow.
  EXPECT_TRUE(std::regex_match(message->message_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}")))
      << message->message_id;
  // Two messages must not share an id, even when they are made one right after the other.
  EXPECT_NE(message->message_id, ChatMessage::create("hi", "s", ChatSender::Client, 0)->message_id);

  // The three refusals are an id one character over the limit, an id that is blank after trimming,
  // and a text with nothing left once NUL and space are gone.
  EXPECT_FALSE(ChatMessage::create("hi", std::string(65, 'a'), ChatSender::Client, 0));
  EXPECT_FALSE(ChatMessage::create("hi", " \t ", ChatSender::Client, 0));
  EXPECT_FALSE(ChatMessage::create("\0 "s, "s", ChatSender::Client, 0));
}

TEST(ChatFrame, WritesCompactJsonInFieldOrderWithStandardEscapes) {
  // Built directly and not through create, so the control characters reach the encoder as they
  // are.
  const ChatMessage message{"m-1", "s-1", ChatSender::Client, "a\"\\\b\t\n\f\r\x01\x1f\x7f/ç"s,
                            1700000000123};
  const auto frame = encode_chat_frame(message);
  EXPECT_EQ(std::string(frame.begin(), frame.end()),
            "RCH1{\"messageId\":\"m-1\",\"sessionId\":\"s-1\",\"sender\":\"client\","
            "\"text\":\"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/ç\","
            "\"timestampUnixMs\":1700000000123}");
}

TEST(ChatFrame, RoundTripsTheFull128BitTimestamp) {
  // 2^70 + 3, and the largest value (2^128 - 1).
  const u128 beyond_64_bits = u128{1'180'591'620'717} * u128{1'000'000'000} + u128{411'303'427};
  // There is no 128-bit literal, so the value is put together: 2^64 * (2^64 - 1) + (2^64 - 1)
  // equals 2^128 - 1.
  const u128 largest =
      (u128{18'446'744'073'709'551'615u} + u128{1}) * u128{18'446'744'073'709'551'615u} +
      u128{18'446'744'073'709'551'615u};
  // Zero and the largest value mark the ends of the range, and the middle value fails if the upper
  // 64 bits are lost.
  for (u128 stamp : {u128{0}, beyond_64_bits, largest}) {
    ChatMessage message{"id", "sess", ChatSender::Viewer, "merhaba dünya", stamp};
    auto decoded = decode_chat_frame(encode_chat_frame(message));
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, message);
  }
}

TEST(ChatFrame, RefusesBadInputWithTheRightError) {
  using K = ChatFrameErrorKind;
  // Includes the closing brace, so anything a row adds after it lies outside the object. That is
  // how trailing blanks are shown to be accepted and a trailing x refused.
  const std::string good_tail = R"("sender":"client","text":"hi","timestampUnixMs":5})";
  struct Case {
    std::string frame;
    std::optional<K> error;  // nothing: accepted
  };
  // A bare RCH1 with no body is NotChatFrame, but one space after it is enough to make the result
  // Unreadable. A timestamp must be a plain run of digits: 5.0, -5, 1e3, 05 and "5" are each
  // refused. Sender words match by exact case, and duplicate members are refused while unknown
  // ones are skipped. EmptyText and MissingId are reported only for frames whose JSON reads
  // properly.
  const std::vector<Case> cases = {
      {"RCH1", K::NotChatFrame},
      {"RCH", K::NotChatFrame},
      {"RCH2{}", K::NotChatFrame},
      {"rch1{}", K::NotChatFrame},
      {"RCH1 ", K::Unreadable},
      {"RCH1[]", K::Unreadable},
      {R"(RCH1{"messageId":"a","sessionId":"b",)" + good_tail, std::nullopt},
      {R"(RCH1{"messageId":"a","sessionId":"b",)" + good_tail + " \r\n", std::nullopt},
      {R"(RCH1{"extra":[1,{"x":null}],"messageId":"a","sessionId":"b",)" + good_tail, std::nullopt},
      {R"(RCH1{"messageId":"a","sessionId":"b",)" + good_tail + "x", K::Unreadable},
      {R"(RCH1{"messageId":"a","messageId":"c","sessionId":"b",)" + good_tail, K::Unreadable},
      {R"(RCH1{"sessionId":"b",)" + good_tail, K::Unreadable},
      {R"(RCH1{"messageId":"a","sessionId":"b","sender":"Viewer","text":"hi","timestampUnixMs":5})",
       K::Unreadable},
      {R"(RCH1{"messageId":"a","sessionId":"b","sender":"client","timestampUnixMs":5})",
       K::Unreadable},
      {R"(RCH1{"messageId":"a","sessionId":"b","sender":"client","text":"hi","timestampUnixMs":5.0})",
       K::Unreadable},
      {R"(RCH1{"messageId":"a","sessionId":"b","sender":"client","text":"hi","timestampUnixMs":-5})",
       K::Unreadable},
      {R"(RCH1{"messageId":"a","sessionId":"b","sender":"client","text":"hi","timestampUnixMs":1e3})",
       K::Unreadable},
      {R"(RCH1{"messageId":"a","sessionId":"b","sender":"client","text":"hi","timestampUnixMs":05})",
       K::Unreadable},
      {R"(RCH1{"messageId":"a","sessionId":"b","sender":"client","text":"hi","timestampUnixMs":"5"})",
       K::Unreadable},
      // 2^128 does not fit; 2^128 - 1 does.
      {R"(RCH1{"messageId":"a","sessionId":"b","sender":"client","text":"hi",)"
       R"("timestampUnixMs":340282366920938463463374607431768211456})",
       K::Unreadable},
      {R"(RCH1{"messageId":"a","sessionId":"b","sender":"client","text":"hi",)"
       R"("timestampUnixMs":340282366920938463463374607431768211455})",
       std::nullopt},
      {R"(RCH1{"messageId":null,"sessionId":"b",)" + good_tail, K::Unreadable},
      {"RCH1{\"messageId\":\"a\xFF\",\"sessionId\":\"b\"," + good_tail, K::Unreadable},
      {R"(RCH1{"messageId":"a","sessionId":"b","sender":"client","text":" \u0000\t","timestampUnixMs":5})",
       K::EmptyText},
      {R"(RCH1{"messageId":" ","sessionId":"b",)" + good_tail, K::MissingId},
      {R"(RCH1{"messageId":"a","sessionId":"",)" + good_tail, K::MissingId},
  };
  for (const auto& c : cases) {
    auto decoded = decode_chat_frame(bytes_of(c.frame));
    if (!c.error) {
      // The streamed part runs only when the expectation fails, so error() is not touched on a
      // decoded message.
      EXPECT_TRUE(decoded) << c.frame << " -> " << decoded.error().text();
    } else {
      ASSERT_FALSE(decoded) << c.frame;
      EXPECT_EQ(decoded.error().kind, *c.error) << c.frame << " -> " << decoded.error().text();
    }
  }
}

TEST(ChatFrame, ErrorTextsAndReceivedFieldsAsTheyCame) {
  // The error texts are compared word for word, so rewording one means changing it here too.
  EXPECT_EQ(decode_chat_frame(bytes_of("RCH1")).error().text(), "sohbet çerçevesi değil");
  EXPECT_EQ(decode_chat_frame(bytes_of(R"(RCH1{"messageId":"a","sessionId":"b","sender":"client",)"
                                       R"("text":" ","timestampUnixMs":1})"))
                .error()
                .text(),
            "boş mesaj");
  EXPECT_EQ(decode_chat_frame(bytes_of(R"(RCH1{"messageId":"","sessionId":"b","sender":"client",)"
                                       R"("text":"x","timestampUnixMs":1})"))
                .error()
                .text(),
            "eksik kimlik");
  // The body breaks off after the opening brace. The text must also say where reading stopped, so
  // only the position part is searched for.
  EXPECT_NE(decode_chat_frame(bytes_of("RCH1{")).error().text().find("line 1"), std::string::npos);

  // Ids are kept untrimmed and without a length limit; a long text is cut.
  const std::string long_session(300, 's');
  // The session id has 300 characters, far over the 64 that create allows, and the message id
  // keeps its outer spaces. The text holds 2,500 two-byte characters and is cut to 2,000 of them,
  // 4,000 bytes, so the limit cannot be one on bytes.
  const std::string frame = R"(RCH1{"messageId":" id ","sessionId":")" + long_session +
                            R"(","sender":"viewer","text":")" + repeat("ı", 2500) +
                            R"(","timestampUnixMs":9})";
  auto decoded = decode_chat_frame(bytes_of(frame));
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->message_id, " id ");
  EXPECT_EQ(decoded->session_id, long_session);
  EXPECT_EQ(decoded->text, repeat("ı", 2000));
}

TEST(ChatSignalFrame, OnlyExactFiveByteFramesAreSignals) {
  for (auto kind : {ChatSignal::Typing, ChatSignal::Idle, ChatSignal::Open}) {
    const auto frame = encode_chat_signal(kind);
    EXPECT_EQ(decode_chat_signal(frame), kind);
  }
  // The length is given because the frame has no terminating NUL. The temporary frame lives until
  // the end of the full expression, so the pointer stays valid while the string is built.
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(encode_chat_signal(ChatSignal::Open).data()), 5),
      "RCS1O");
  // The letter is case-sensitive, and a frame that is one byte too long or too short is refused,
  // as is a chat prefix with a signal letter.
  for (std::string_view no_signal : {"RCS1t", "RCS1TT", "RCS1", "RCS1X", "RCH1T", ""}) {
    EXPECT_FALSE(decode_chat_signal(bytes_of(no_signal))) << no_signal;
  }
  EXPECT_EQ(chat_signal_from_word("typing"), ChatSignal::Typing);
  EXPECT_EQ(chat_signal_from_word("idle"), ChatSignal::Idle);
  EXPECT_EQ(chat_signal_from_word("open"), ChatSignal::Open);
  EXPECT_FALSE(chat_signal_from_word("Typing"));
}

TEST(TextChars, CountsAndCutsScalarValues) {
  // The text is seven bytes long: one for a, two for ç and four for the emoji.
  EXPECT_EQ(count_chars("aç😀"), 3u);
  EXPECT_EQ(count_chars("a\xFF\xFE"), 3u);  // each ill-formed byte is one character
  EXPECT_EQ(first_chars("aç😀b", 3), "aç😀");
  // A limit above the length returns the whole text.
  EXPECT_EQ(first_chars("ab", 5), "ab");
  // The ill-formed byte is written as U+FFFD, which is EF BF BD in UTF-8, and the quotes are part
  // of the result.
  EXPECT_EQ(json_string("x\xFFy"), "\"x\xEF\xBF\xBDy\"");
}

}  // namespace
