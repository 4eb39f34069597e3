/*
 * Fixes the wire format of the three relay frames, told apart by a four-byte magic: RRA1
 * acknowledges, RRD1 carries data and RRJ1 joins a session. Small helpers build raw bytes by hand
 * so that the decoders are tested apart from the encoders, and the encoders are then checked by
 * decoding their output. The cases also fix which error wins when a frame has several faults, and
 * decode_relay_data_view must agree with decode_relay_frame on that for data frames.
 */
#include "ty/protocol/relay_frames.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ty::protocol {
namespace {

using namespace std::literals;

// The sv literals passed in carry their length, so zero bytes inside them survive. A plain literal
// would be cut at the first zero when converted to string_view.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Builds the 17 bytes before a payload: 4 of magic, 1 of role, 8 of sequence number, all zero, and
// 4 of length, highest byte first. Length 400001 gives 00 06 1A 81. The length is written as
// claimed and no payload is added, so a test can make the two disagree.
std::vector<std::uint8_t> data_header(std::uint8_t role, std::uint32_t length) {
  std::vector<std::uint8_t> frame = bytes_of("RRD1"sv);
  frame.push_back(role);
  for (int i = 0; i < 8; ++i) frame.push_back(0);
  for (int shift = 24; shift >= 0; shift -= 8)
    frame.push_back(static_cast<std::uint8_t>(length >> shift));
  return frame;
}

std::vector<std::uint8_t> with(std::vector<std::uint8_t> bytes, std::string_view more) {
  bytes.insert(bytes.end(), more.begin(), more.end());
  return bytes;
}

std::vector<std::uint8_t> without_last(std::vector<std::uint8_t> bytes) {
  bytes.pop_back();
  return bytes;
}

TEST(DecodeRelayFrame, RefusesMalformedInputInTheRightOrder) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> input;
    FrameError expected;
  };
  // Several entries have two faults and so fix the order of checks. Fewer than 5 bytes is
  // Truncated even with a known magic. A data frame needs its 17 header bytes before its role is
  // judged, but a join has its role judged first. An excessive length is TooBig before the missing
  // payload is noticed. Some literals are split because a hex escape swallows the hex digits after
  // it: \x05 followed directly by ab would be one escape.
  const std::vector<Case> cases = {
      {"empty", {}, FrameError::Truncated},
      {"four bytes of a magic", bytes_of("RRA1"sv), FrameError::Truncated},
      {"unknown magic", bytes_of("XXXX\x01"sv), FrameError::Invalid},
      {"ack status 5", bytes_of("RRA1\x05"sv), FrameError::Invalid},
      {"data of 16 bytes, role 0", without_last(data_header(0, 0)), FrameError::Truncated},
      {"data header with role 0", data_header(0, 0), FrameError::Invalid},
      {"data length 400001 without payload", data_header(1, 400001), FrameError::TooBig},
      {"data length 400000, short payload", with(data_header(2, 400000), "abc"sv),
       FrameError::Truncated},
      {"join with role 3, 5 bytes", bytes_of("RRJ1\x03"sv), FrameError::Invalid},
      {"join of exactly 5 bytes", bytes_of("RRJ1\x01"sv), FrameError::Truncated},
      {"join shorter than its session id",
       bytes_of("RRJ1\x01\x05"
                "ab"sv),
       FrameError::Truncated},
      {"join session id not UTF-8", with(bytes_of("RRJ1\x01\x02"sv), "\xff\xfe\x00"sv),
       FrameError::Invalid},
      {"join shorter than its ticket",
       with(bytes_of("RRJ1\x02\x01"
                     "s\x03"sv),
            "ab"),
       FrameError::Truncated},
      {"join ticket not UTF-8",
       with(bytes_of("RRJ1\x02\x01"
                     "s\x01"sv),
            "\xc0"sv),
       FrameError::Invalid},
  };
  for (const auto& c : cases) {
    auto decoded = decode_relay_frame(c.input);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error(), c.expected) << c.name;
  }
}

TEST(DecodeRelayFrame, ReadsWellFormedFramesAndIgnoresTrailingBytes) {
  auto ack = decode_relay_frame(bytes_of("RRA1\x00trailing"sv));
  ASSERT_TRUE(ack);
  EXPECT_EQ(std::get<RelayAck>(*ack).status, AckStatus::Ok);

  auto empty_data = decode_relay_frame(data_header(2, 0));
  ASSERT_TRUE(empty_data);
  EXPECT_EQ(std::get<RelayData>(*empty_data).from, Role::Viewer);
  EXPECT_TRUE(std::get<RelayData>(*empty_data).payload.empty());

  // The decoder does not re-check the encoder's bounds: an empty session id decodes.
  auto join = decode_relay_frame(with(bytes_of("RRJ1\x01"sv), "\x00\x00xyz"sv));
  ASSERT_TRUE(join);
  // The two zero bytes are the lengths of the session id and the ticket; xyz is left over and
  // ignored.
  EXPECT_EQ(std::get<RelayJoin>(*join), (RelayJoin{Role::Client, "", ""}));
}

// The data view decodes what the full decoder does and refuses the same way; frames of
// the other kinds are Invalid to it.
TEST(DecodeRelayDataView, MatchesTheDecoderOnDataAndRefusesOtherKinds) {
  // Six bytes follow a header that claims three, so the view must take its size from the header
  // and not from what is left.
  const auto frame = with(data_header(1, 3), "abcdef"sv);
  auto view = decode_relay_data_view(frame);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->from, Role::Client);
  EXPECT_EQ(view->payload.data(), frame.data() + kDataHeaderSize);  // not copied
  EXPECT_EQ(view->payload.size(), 3u);

  struct Case {
    std::string name;
    std::vector<std::uint8_t> input;
    FrameError expected;
  };
  // The ack and join entries are shorter than a data header yet must give Invalid, so the magic is
  // checked before the 17-byte length. Only input too short to be told apart, or a true data
  // frame, is Truncated.
  const std::vector<Case> cases = {
      {"empty", {}, FrameError::Truncated},
      {"short header", without_last(data_header(1, 0)), FrameError::Truncated},
      {"role 0", data_header(0, 0), FrameError::Invalid},
      {"too big", data_header(1, 400001), FrameError::TooBig},
      {"short payload", with(data_header(2, 4), "abc"sv), FrameError::Truncated},
      {"ack", bytes_of("RRA1\x00"sv), FrameError::Invalid},
      {"join", with(bytes_of("RRJ1\x01"sv), "\x00\x00"sv), FrameError::Invalid},
  };
  for (const auto& c : cases) {
    auto got = decode_relay_data_view(c.input);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.expected) << c.name;
  }
}

TEST(EncodeRelayFrame, RoundTripsThroughTheDecoder) {
  const std::vector<std::uint8_t> payload{0, 1, 255};
  auto data = encode_relay_data(Role::Viewer, 0x0102030405060708ull, payload);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), 20u);
  // The sequence number fills bytes 5 to 12, highest byte first, the reverse of the offset in RFT1
  // data frames.
  EXPECT_EQ((*data)[5], 0x01);
  EXPECT_EQ((*data)[12], 0x08);
  auto decoded = decode_relay_frame(*data);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::get<RelayData>(*decoded).seq, 0x0102030405060708ull);
  EXPECT_EQ(std::get<RelayData>(*decoded).payload, payload);

  // In UTF-8 this session id has 6 characters but 7 bytes, so a length counted in characters would
  // break the round trip.
  auto join = encode_relay_join(Role::Client, "sess-ü", "ticket");
  ASSERT_TRUE(join);
  auto decoded_join = decode_relay_frame(*join);
  ASSERT_TRUE(decoded_join);
  EXPECT_EQ(std::get<RelayJoin>(*decoded_join), (RelayJoin{Role::Client, "sess-ü", "ticket"}));
}

TEST(EncodeRelayFrame, EnforcesTheLimits) {
  struct Case {
    std::size_t session_id;
    std::size_t ticket;
    bool accepted;
  };
  // A session id must have 1 to 64 bytes and a ticket 0 to 200, and both ends of each range are
  // tried.
  for (const Case c : {Case{0, 0, false}, Case{65, 0, false}, Case{1, 201, false},
                       Case{64, 0, true}, Case{1, 200, true}}) {
    auto join =
        encode_relay_join(Role::Client, std::string(c.session_id, 's'), std::string(c.ticket, 't'));
    EXPECT_EQ(join.has_value(), c.accepted) << c.session_id << "/" << c.ticket;
    if (join) {
      // The 7 fixed bytes are 4 of magic, 1 of role and a length byte for each string, so 1 and
      // 200 give 208.
      EXPECT_EQ(join->size(), 7 + c.session_id + c.ticket);
    } else {
      EXPECT_EQ(join.error(), FrameError::Invalid);
    }
  }
  auto largest = encode_relay_data(Role::Client, 1, std::vector<std::uint8_t>(400000));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 400017u);
  auto too_big = encode_relay_data(Role::Client, 1, std::vector<std::uint8_t>(400001));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), FrameError::TooBig);
}

TEST(RelayFrameDebug, NamesVariantsAndFields) {
  EXPECT_EQ(relay_frame_debug(RelayAck{AckStatus::Full}), "Ack(Full)");
  EXPECT_EQ(relay_frame_debug(RelayData{Role::Viewer, 7, {1, 2}}),
            "Data { from: Viewer, seq: 7, payload: [1, 2] }");
  EXPECT_EQ(relay_frame_debug(RelayJoin{Role::Client, "s", "t"}),
            "Join { role: Client, session_id: \"s\", ticket: \"t\" }");
}

}  // namespace
}  // namespace ty::protocol
