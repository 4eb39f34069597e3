// The relay's WebSocket frames: client heads with every rule that refuses one and every
// length form at its bounds, unmasking in pieces against a byte-by-byte reference, the
// server's own heads, close payloads, UTF-8 split across pieces and the order and size of
// fragmented messages.
#include "ws_frames.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace ty::server::ws {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Status = HeadRead::Status;

// The four bytes differ from one another, so an unmasking that starts at the wrong mask byte gives
// a wrong result instead of passing by luck.
const std::array<std::uint8_t, 4> kMask{0x11, 0x22, 0x33, 0x44};

// A client head: the first byte, the length field's bytes (the second byte without the
// mask bit, then any extended length) and the mask when `masked`.
Bytes head(std::uint8_t first, Bytes length, bool masked = true) {
  Bytes bytes{first};
  // `length` is a copy, so setting the mask bit leaves the caller's bytes alone; it must hold at
  // least one byte. `head(0x82, {126, 0x00, 0x7E})` becomes 82 FE 00 7E 11 22 33 44: 126 with 0x80
  // set is 0xFE, and the mask follows the extended length.
  length[0] |= masked ? 0x80 : 0x00;
  bytes.insert(bytes.end(), length.begin(), length.end());
  if (masked) bytes.insert(bytes.end(), kMask.begin(), kMask.end());
  return bytes;
}

TEST(WsClientHead, ReadsEachLengthFormAtItsBounds) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool fin;
    Opcode opcode;
    std::uint64_t size;
  };
  // In the first byte 0x80 is the fin bit and the low four bits are the opcode, so 0x82 is a final
  // Binary frame and 0x02 a Binary frame with more to come. The length with its top bit set is a
  // complete head here; it is `MessageRules::admit` that turns such a size down, as the last test
  // shows.
  const Case cases[] = {
      {"empty binary", head(0x82, {0}), true, Opcode::Binary, 0},
      {"7-bit 125", head(0x82, {125}), true, Opcode::Binary, 125},
      {"16-bit 126", head(0x82, {126, 0x00, 0x7E}), true, Opcode::Binary, 126},
      {"16-bit 65535", head(0x02, {126, 0xFF, 0xFF}), false, Opcode::Binary, 65535},
      {"64-bit 65536", head(0x81, {127, 0, 0, 0, 0, 0, 1, 0, 0}), true, Opcode::Text, 65536},
      {"64-bit top bit", head(0x80, {127, 0x80, 0, 0, 0, 0, 0, 0, 0}), true, Opcode::Continuation,
       0x8000'0000'0000'0000ULL},
      {"text start", head(0x01, {5}), false, Opcode::Text, 5},
      {"ping 125", head(0x89, {125}), true, Opcode::Ping, 125},
      {"pong", head(0x8A, {0}), true, Opcode::Pong, 0},
      {"close", head(0x88, {2}), true, Opcode::Close, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes with_payload = c.bytes;
    with_payload.insert(with_payload.end(), {0xAA, 0xBB, 0xCC});  // not part of the head
    const HeadRead read = read_client_head(with_payload);
    ASSERT_EQ(read.status, Status::Complete);
    EXPECT_EQ(read.head.fin, c.fin);
    EXPECT_EQ(read.head.opcode, c.opcode);
    EXPECT_EQ(read.head.payload_size, c.size);
    EXPECT_EQ(read.head.mask, kMask);
    // The size counts the mask but not the three bytes added above: 6 for the 7-bit form, 8 for
    // the 16-bit form and 14 for the 64-bit form. The payload starts at this index.
    EXPECT_EQ(read.head.head_size, c.bytes.size());

    // Every shorter prefix asks for more, never for fewer bytes than it has plus one, nor
    // for more than the whole head.
    for (std::size_t size = 0; size < c.bytes.size(); ++size) {
      const HeadRead part = read_client_head(std::span(c.bytes).first(size));
      ASSERT_EQ(part.status, Status::NeedMore) << size;
      // `need` is a total counted from the start of the head, not the number of bytes still
      // missing. With 7 bytes of an 8-byte head it must be 8; a missing count of 1 would fail
      // here. The upper bound keeps a caller from waiting for payload bytes before it has the
      // head.
      EXPECT_GT(part.need, size);
      EXPECT_LE(part.need, c.bytes.size());
    }
  }
}

TEST(WsClientHead, RefusesWhatTheServerDoesNotTake) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The bits 0x40, 0x20 and 0x10 of the first byte are the reserved ones, so 0xC2 is a final
  // Binary frame with the first of them set. The ping of 126 bytes uses the right length form and
  // fails on the 125-byte limit for control frames. The unmasked heads end after the length, so
  // the fault must come at 2 or 4 bytes without waiting for a mask.
  const Case cases[] = {
      {"rsv1", head(0xC2, {1})},
      {"rsv2", head(0xA2, {1})},
      {"rsv3", head(0x92, {1})},
      {"rsv1 on a continuation", head(0xC0, {1})},
      {"rsv1 on a ping", head(0xC9, {0})},
      {"reserved data opcode 3", head(0x83, {0})},
      {"reserved data opcode 7", head(0x87, {0})},
      {"reserved control opcode B", head(0x8B, {0})},
      {"reserved control opcode F", head(0x8F, {0})},
      {"fragmented ping", head(0x09, {0})},
      {"fragmented close", head(0x08, {2})},
      {"ping of 126 bytes", head(0x89, {126, 0x00, 0x7E})},
      {"pong with a 64-bit length", head(0x8A, {127, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"unmasked", head(0x82, {5}, false)},
      {"unmasked 16-bit", head(0x82, {126, 0x01, 0x00}, false)},
      {"16-bit length of 125", head(0x82, {126, 0x00, 0x7D})},
      {"16-bit length of 0", head(0x82, {126, 0x00, 0x00})},
      {"64-bit length of 65535", head(0x82, {127, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF})},
      {"64-bit length of 5", head(0x82, {127, 0, 0, 0, 0, 0, 0, 0, 5})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeadRead read = read_client_head(c.bytes);
    ASSERT_EQ(read.status, Status::Fault);
    EXPECT_EQ(read.fault, CloseCode::ProtocolError);
    // A head is judged whole: one byte short it still waits.
    EXPECT_EQ(read_client_head(std::span(c.bytes).first(c.bytes.size() - 1)).status,
              Status::NeedMore);
  }
}

// Values step by 31 and wrap at 256: 7, 38, 69 and so on. As 31 is odd, the sequence repeats only
// after 256 bytes, so bytes shifted by a few places are noticed. The same arguments give the same
// bytes, which makes a failure repeatable.
Bytes pattern(std::size_t size, std::uint8_t seed = 7) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 31);
  return bytes;
}

// `offset` is the place of the first byte of `payload` within the frame's whole payload, and it
// picks the mask byte to begin with. At offset 3 the first byte is XORed with 0x44 and the next
// with 0x11.
void unmask_bytewise(std::span<std::uint8_t> payload, std::uint64_t offset) {
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= kMask[(offset + i) % 4];
}

TEST(WsUnmask, MatchesTheByteLoopAtEverySizeOffsetAndStart) {
  // 201 entries filled from 0 give the sizes 0 to 200. The last size added, 65539, leaves three
  // bytes over after any run of whole 4-byte words.
  std::vector<std::size_t> sizes(201);
  std::iota(sizes.begin(), sizes.end(), 0);
  sizes.insert(sizes.end(), {65536, 65536 + 3});
  for (const std::size_t size : sizes) {
    // Offsets 0 to 7 go twice round the 4-byte mask, so an offset that is not reduced modulo 4
    // shows up as well.
    for (std::uint64_t offset = 0; offset < 8; ++offset) {
      // Every start within a vector's width from wherever the allocator put the buffer.
      for (std::size_t start = 0; start <= 32; ++start) {
        // Guard bytes on both sides must stay as they are.
        Bytes fast = pattern(size + start + 4);
        Bytes slow = fast;
        unmask(std::span(fast).subspan(start, size), kMask, offset);
        unmask_bytewise(std::span(slow).subspan(start, size), offset);
        // Whole buffers are compared, not just the unmasked part, so a write outside the range
        // fails too. At start 0 the guard is only the four bytes behind.
        ASSERT_EQ(fast, slow) << "size " << size << " offset " << offset << " start " << start;
      }
    }
  }
}

TEST(WsUnmask, PiecesAsTheyComeGiveTheWholeFrame) {
  const Bytes masked = pattern(5000, 3);
  Bytes whole = masked;
  unmask_bytewise(whole, 0);
  Bytes pieces = masked;
  std::size_t at = 0;
  // The pieces are 1, 4, 13, 40, 121, 364, 1093 and 3280 bytes, then the 84 that remain. They
  // start at 0, 1, 5, 18, 58 and so on, which covers all four positions in the mask.
  for (std::size_t piece = 1; at < pieces.size(); piece = piece * 3 + 1) {
    const std::size_t size = std::min(piece, pieces.size() - at);
    // `at` carries the mask position over from the piece before. With 0 in its place the mask
    // would start afresh, and the second piece, which begins at byte 1, would already come out
    // wrong.
    unmask(std::span(pieces).subspan(at, size), kMask, at);
    at += size;
  }
  EXPECT_EQ(pieces, whole);
}

TEST(WsServerHead, WritesTheShortestLengthForm) {
  struct Case {
    Opcode opcode;
    std::size_t size;
    Bytes bytes;
  };
  // The second byte never has the mask bit, unlike in client heads, and the first has fin set in
  // each case. The size 0x1'0203'0405 puts different values in its low five bytes, so a wrong byte
  // order cannot pass.
  const Case cases[] = {
      {Opcode::Binary, 0, {0x82, 0}},
      {Opcode::Binary, 125, {0x82, 125}},
      {Opcode::Binary, 126, {0x82, 126, 0x00, 0x7E}},
      {Opcode::Binary, 65535, {0x82, 126, 0xFF, 0xFF}},
      {Opcode::Binary, 65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
      {Opcode::Binary, 0x1'0203'0405, {0x82, 127, 0, 0, 0, 1, 2, 3, 4, 5}},
      {Opcode::Close, 2, {0x88, 2}},
      {Opcode::Pong, 4, {0x8A, 4}},
  };
  for (const Case& c : cases) {
    const ServerHead written = server_head(c.opcode, c.size);
    EXPECT_EQ(Bytes(written.span().begin(), written.span().end()), c.bytes) << c.size;
  }
}

TEST(WsClose, PayloadIsTheCodeBigEndian) {
  // 0x03E8 is 1000 and 0x03F1 is 1009, high byte first.
  EXPECT_EQ(close_payload(CloseCode::Normal), (std::array<std::uint8_t, 2>{0x03, 0xE8}));
  EXPECT_EQ(close_payload(CloseCode::TooBig), (std::array<std::uint8_t, 2>{0x03, 0xF1}));
}

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

Bytes close_with(std::uint16_t code, std::string_view reason = {}) {
  // The list of two chars fixes the length at two, so code 0 gives two zero bytes and not an empty
  // string. Code 1004 (0x03EC) gives 03 EC.
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  payload += reason;
  return bytes_of(payload);
}

TEST(WsClose, TakesAValidCodeAndUtf8Reason) {
  struct Case {
    const char* name;
    Bytes payload;
    bool ok;
    std::optional<std::uint16_t> code;
  };
  // An empty payload is a valid close without a code, while a single byte is half a code and is
  // refused. Between 1000 and 2999 the unassigned or reserved codes listed here fail; from 3000 up
  // the codes tried pass, even 65535.
  const Case cases[] = {
      {"empty", {}, true, std::nullopt},
      {"one byte", {0x03}, false, std::nullopt},
      {"normal", close_with(1000), true, 1000},
      {"with a reason", close_with(1001, "bye \xC3\xA9"), true, 1001},
      {"1003", close_with(1003), true, 1003},
      {"1007", close_with(1007), true, 1007},
      {"1013", close_with(1013), true, 1013},
      {"application 3000", close_with(3000), true, 3000},
      {"private 4999", close_with(4999), true, 4999},
      {"top of the range", close_with(65535), true, 65535},
      {"below 1000", close_with(999), false, std::nullopt},
      {"zero", close_with(0), false, std::nullopt},
      {"reserved 1004", close_with(1004), false, std::nullopt},
      {"no status 1005", close_with(1005), false, std::nullopt},
      {"abnormal 1006", close_with(1006), false, std::nullopt},
      {"1014", close_with(1014), false, std::nullopt},
      {"1015", close_with(1015), false, std::nullopt},
      {"unassigned 2999", close_with(2999), false, std::nullopt},
      {"bad UTF-8 reason", close_with(1000, "a\xC3"), false, std::nullopt},
      {"surrogate in the reason", close_with(1000, "\xED\xA0\x80"), false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CloseRead read = read_close_payload(c.payload);
    EXPECT_EQ(read.ok, c.ok);
    // No code is expected both for an empty payload and for a refused one, so only `ok` tells the
    // two apart.
    EXPECT_EQ(read.code, c.code);
    if (!c.ok) {
      EXPECT_EQ(read.fault, CloseCode::ProtocolError);
    }
  }
}

// The verdict of a whole text written in the given pieces.
bool check_in_pieces(const Bytes& text, const std::vector<std::size_t>& cuts) {
  // `cuts` must be ascending positions within the text, because `cut - from` is unsigned and would
  // wrap. A cut equal to the one before writes an empty piece, which must not change the verdict.
  Utf8Check check;
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    if (!check.write(std::span(text).subspan(from, cut - from))) return false;
    from = cut;
  }
  // The last piece runs from the final cut to the end; without cuts it is the whole text. `finish`
  // is what refuses a text that stops inside a character, such as "abc" followed by E2 82, whose
  // bytes are fine so far.
  return check.write(std::span(text).subspan(from)) && check.finish();
}

TEST(WsUtf8, SameVerdictHoweverTheTextIsSplit) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // Some literals are broken in two after an escape because a hex escape takes in every hex digit
  // that follows: `\xAC0123` would be read as one escape, and so would `\xC3a`.
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "the quick brown fox jumps over", true},
      {"two bytes", "caf\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC 5", true},
      {"four bytes", "\xF0\x9D\x84\x9E", true},
      {"U+FFFF", "\xEF\xBF\xBF", true},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"smallest of each length", "\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80", true},
      {"after a long ascii run",
       "0123456789abcdefghij\xE2\x82\xAC"
       "0123456789",
       true},
      {"lone continuation", "a\x80", false},
      {"overlong C0", "\xC0\xAF", false},
      {"overlong C1", "\xC1\xBF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"overlong four bytes", "\xF0\x80\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"last surrogate", "\xED\xBF\xBF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5", "\xF5\x80\x80\x80", false},
      {"FF", "\xFF", false},
      {"cut short", "abc\xE2\x82", false},
      {"ascii inside a character",
       "\xC3"
       "a",
       false},
      {"bad byte after a long ascii run", "0123456789abcdefghij\xE2\x28\xA1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes text = bytes_of(c.text);
    EXPECT_EQ(check_in_pieces(text, {}), c.valid);
    // The cuts at 0 and at the full size add an empty first or last piece; those between split
    // each multi-byte character at each of its inner bounds.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      EXPECT_EQ(check_in_pieces(text, {cut}), c.valid) << "cut at " << cut;
    }
    std::vector<std::size_t> every_byte(text.size());
    std::iota(every_byte.begin(), every_byte.end(), 0);
    EXPECT_EQ(check_in_pieces(text, every_byte), c.valid);
  }
}

TEST(WsUtf8, FailsAsSoonAsNoCharacterCanFollow) {
  Utf8Check check;
  EXPECT_TRUE(check.write(bytes_of("\xF0")));
  // After F0 the second byte must be at least 0x90, since a lower one would encode a value below
  // U+10000 that fits in three bytes.
  EXPECT_FALSE(check.write(bytes_of("\x80")));  // overlong, whatever comes next
  check.reset();
  // E2 82 can still become a character, so `write` accepts it and the refusal comes from `finish`.
  EXPECT_TRUE(check.write(bytes_of("\xE2\x82")));
  EXPECT_FALSE(check.finish());
  check.reset();
  EXPECT_TRUE(check.finish());
  EXPECT_FALSE(check.write(bytes_of("\x80")));
}

struct Step {
  Opcode opcode;
  bool fin;
  std::uint64_t size;
  // Empty means the frame is admitted; otherwise this is the close code `admit` must return.
  std::optional<CloseCode> result;
};

FrameHead frame(const Step& step) {
  FrameHead head;
  head.opcode = step.opcode;
  head.fin = step.fin;
  head.payload_size = step.size;
  return head;
}

TEST(WsMessageRules, FollowsTheOrderAndSizeOfFragments) {
  constexpr auto kProtocol = CloseCode::ProtocolError;
  constexpr auto kTooBig = CloseCode::TooBig;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The maximum is 100 bytes. In the first case 40 + 0 + 60 reaches it exactly, and the 125-byte
  // ping in between must not count. Across fragments 40 + 40 + 21 is 101, one too many. In the
  // last case 50 plus the huge length would wrap round to 39, so a plain sum would let it through.
  const Case cases[] = {
      {"fragments with control frames between",
       {{Opcode::Binary, false, 40, {}},
        {Opcode::Ping, true, 125, {}},
        {Opcode::Continuation, false, 0, {}},
        {Opcode::Pong, true, 0, {}},
        {Opcode::Continuation, true, 60, {}},
        {Opcode::Text, true, 100, {}}}},
      {"continuation with no message", {{Opcode::Continuation, true, 1, kProtocol}}},
      {"continuation after a final frame",
       {{Opcode::Text, true, 1, {}}, {Opcode::Continuation, true, 1, kProtocol}}},
      {"new message inside a message",
       {{Opcode::Text, false, 1, {}}, {Opcode::Binary, true, 1, kProtocol}}},
      {"exactly the maximum", {{Opcode::Binary, true, 100, {}}}},
      {"one frame over", {{Opcode::Binary, true, 101, kTooBig}}},
      {"over the maximum across fragments",
       {{Opcode::Binary, false, 40, {}},
        {Opcode::Continuation, false, 40, {}},
        {Opcode::Ping, true, 10, {}},
        {Opcode::Continuation, true, 21, kTooBig}}},
      {"each message counted alone",
       {{Opcode::Binary, false, 60, {}},
        {Opcode::Continuation, true, 40, {}},
        {Opcode::Binary, true, 100, {}}}},
      {"a length whose sum would wrap",
       {{Opcode::Binary, false, 50, {}},
        {Opcode::Continuation, true, std::numeric_limits<std::uint64_t>::max() - 10, kTooBig}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageRules rules(100);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      // State carries from step to step, so a wrong answer makes the later ones meaningless and
      // ends the test. Refusals come last in their cases: nothing here fixes how the rules behave
      // after one.
      ASSERT_EQ(rules.admit(frame(step)), step.result) << "step " << i;
    }
  }
}

TEST(WsMessageRules, KnowsTheMessageInProgress) {
  MessageRules rules(1000);
  EXPECT_FALSE(rules.in_message());
  EXPECT_EQ(rules.admit(frame({Opcode::Text, false, 10, {}})), std::nullopt);
  EXPECT_TRUE(rules.in_message());
  EXPECT_EQ(rules.message_opcode(), Opcode::Text);
  EXPECT_EQ(rules.admit(frame({Opcode::Ping, true, 0, {}})), std::nullopt);
  EXPECT_TRUE(rules.in_message());
  // A control frame between fragments changes neither the state nor the opcode of the message
  // around it.
  EXPECT_EQ(rules.message_opcode(), Opcode::Text);
  EXPECT_EQ(rules.admit(frame({Opcode::Continuation, true, 10, {}})), std::nullopt);
  EXPECT_FALSE(rules.in_message());
  // The opcode outlives the final fragment, so it can still be read once the message is complete;
  // the next message replaces it, even one of a single frame.
  EXPECT_EQ(rules.message_opcode(), Opcode::Text);
  EXPECT_EQ(rules.admit(frame({Opcode::Binary, true, 10, {}})), std::nullopt);
  EXPECT_EQ(rules.message_opcode(), Opcode::Binary);
}

TEST(WsMessageRules, MaximumMayChangeAndTopBitLengthsNeverPass) {
  MessageRules rules(std::numeric_limits<std::uint64_t>::max());
  // The size 2^63 is below the maximum set here, so the refusal comes from a bound of its own that
  // no setting lifts.
  EXPECT_EQ(rules.admit(frame({Opcode::Binary, true, 0x8000'0000'0000'0000ULL, {}})),
            CloseCode::TooBig);

  MessageRules small(100);
  EXPECT_EQ(small.admit(frame({Opcode::Binary, false, 80, {}})), std::nullopt);
  small.set_max_message(1000);  // the message in progress may now grow on
  // 80 + 500 is 580, within the new 1000; under the old maximum only 20 more bytes would have been
  // admitted.
  EXPECT_EQ(small.admit(frame({Opcode::Continuation, true, 500, {}})), std::nullopt);
  small.set_max_message(10);
  EXPECT_EQ(small.admit(frame({Opcode::Binary, true, 11, {}})), CloseCode::TooBig);
}

}  // namespace
}  // namespace ty::server::ws
