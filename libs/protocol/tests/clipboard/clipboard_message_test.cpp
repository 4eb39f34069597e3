/*
 * Checks the clipboard text rules and the RCB1 frame that carries either a request or a push with
 * text. Text passes through sanitize_clipboard_text's rules both when a push is encoded and when
 * one is decoded, so the length limit and the removal of NULs hold on both sides. A text over the
 * limit gives TooLong, while faults in the prefix or the JSON give InvalidFrame.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ty/protocol/clipboard/clipboard_message.hpp"

namespace {

using namespace ty::protocol;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// The limit is 64,000 characters, not bytes: 64,000 times ş is 128,000 bytes and is accepted.
TEST(ClipboardText, LimitCountsCharactersBeforeNulRemoval) {
  EXPECT_EQ(sanitize_clipboard_text(repeat("ş", 64000)), repeat("ş", 64000));
  EXPECT_EQ(sanitize_clipboard_text(repeat("a", 64001)).error(), ClipboardError::TooLong);
  // Removing the NUL would bring this text down to exactly 64,000, so the refusal proves that the
  // count is made first.
  EXPECT_EQ(sanitize_clipboard_text(repeat("a", 64000) + std::string(1, '\0')).error(),
            ClipboardError::TooLong);
  // The explicit length keeps the NUL inside the string. Unlike chat text, the outer spaces are
  // kept, and the empty text below is valid.
  EXPECT_EQ(sanitize_clipboard_text(std::string(" a\0b ", 5)), " ab ");
  EXPECT_EQ(sanitize_clipboard_text(""), "");
}

TEST(ClipboardFrame, WritesTheExactBytes) {
  const auto request = encode_clipboard_frame(ClipboardRequest{});
  ASSERT_TRUE(request);
  EXPECT_EQ(as_text(*request), "RCB1{\"type\":\"request\"}");
  // Four prefix bytes plus 18 bytes of JSON.
  EXPECT_EQ(request->size(), 22u);

  const auto push = encode_clipboard_frame(ClipboardPush{std::string("İş\n\"\0\x02", 9)});
  ASSERT_TRUE(push);
  EXPECT_EQ(as_text(*push), "RCB1{\"type\":\"push\",\"text\":\"İş\\n\\\"\\u0002\"}");

  // Encoding refuses an overlong text outright and does not cut it, unlike chat text.
  EXPECT_EQ(encode_clipboard_frame(ClipboardPush{repeat("a", 64001)}).error(),
            ClipboardError::TooLong);
}

TEST(ClipboardFrame, RoundTripsLongTurkishText) {
  const std::string text = repeat("Çağrı ılık şöyle ü", 3500);  // 63,000 characters
  auto decoded = decode_clipboard_frame(*encode_clipboard_frame(ClipboardPush{text}));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::get<ClipboardPush>(*decoded).text, text);
}

TEST(ClipboardFrame, ReadsOrRefusesEachFrame) {
  struct Case {
    std::string frame;
    std::variant<ClipboardMessage, ClipboardError> expected;
  };
  // A request ignores a text member, even one of the wrong type, but a push must have a string
  // there. Two escaped NULs leave an empty push, which is accepted. In the last row each ç is a
  // six-byte escape, 384,000 bytes in total, yet it passes because the limit counts decoded
  // characters.
  const std::vector<Case> cases = {
      {"RCB1", ClipboardError::InvalidFrame},
      {"RCB", ClipboardError::InvalidFrame},
      {"RCB2{\"type\":\"request\"}", ClipboardError::InvalidFrame},
      {"RCH1{\"type\":\"request\"}", ClipboardError::InvalidFrame},
      {"RCB1{\"type\":\"request\"}", ClipboardRequest{}},
      {"RCB1{\"type\":\"request\",\"text\":5} \n", ClipboardRequest{}},
      {"RCB1{\"type\":\"Push\",\"text\":\"a\"}", ClipboardError::InvalidFrame},
      {"RCB1{\"type\":\"push\"}", ClipboardError::InvalidFrame},
      {"RCB1{\"type\":\"push\",\"text\":null}", ClipboardError::InvalidFrame},
      {"RCB1{\"type\":\"push\",\"text\":[\"a\"]}", ClipboardError::InvalidFrame},
      {"RCB1{\"type\":\"push\",\"text\":\"a\",\"text\":\"b\"}", ClipboardError::InvalidFrame},
      {"RCB1{\"type\":\"push\",\"type\":\"request\"}", ClipboardError::InvalidFrame},
      {"RCB1{\"text\":\"a\",\"x\":{\"y\":[]},\"type\":\"push\"}", ClipboardPush{"a"}},
      {"RCB1{\"type\":\"push\",\"text\":\"a\"}x", ClipboardError::InvalidFrame},
      {"RCB1{\"type\":1}", ClipboardError::InvalidFrame},
      {"RCB1[\"push\",\"a\"]", ClipboardError::InvalidFrame},
      {"RCB1{\"type\":\"push\",\"text\":\"a\xC3\"}", ClipboardError::InvalidFrame},
      {"RCB1{\"type\":\"push\",\"text\":\"\\u0000\\u0000\"}", ClipboardPush{""}},
      {"RCB1{\"type\":\"push\",\"text\":\"" + repeat("a", 64001) + "\"}", ClipboardError::TooLong},
      {"RCB1{\"type\":\"push\",\"text\":\"" + repeat("\\u00e7", 64000) + "\"}",
       ClipboardPush{repeat("ç", 64000)}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_clipboard_frame(bytes_of(c.frame));
    // Shortened because the longest frames run to hundreds of thousands of bytes.
    const std::string shown = c.frame.substr(0, 60);
    // The variant's alternative decides the branch: an error means the frame must be refused with
    // it, a message means it must decode to an equal one.
    if (const auto* error = std::get_if<ClipboardError>(&c.expected)) {
      ASSERT_FALSE(decoded) << shown;
      EXPECT_EQ(decoded.error(), *error) << shown;
    } else {
      ASSERT_TRUE(decoded) << shown;
      EXPECT_EQ(*decoded, std::get<ClipboardMessage>(c.expected)) << shown;
    }
  }
}

}  // namespace
