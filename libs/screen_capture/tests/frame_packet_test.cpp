/*
 * Checks the byte layout of frame, tile and ping messages and that the parsers give back what the
 * encoders wrote. Expected messages are put together by hand, with text() for the tag and concat()
 * for the fields, so an encoder and a parser that share the same mistake still fail. Multi-byte
 * numbers are big-endian. Hand-made older and broken messages go straight to the parser, to pin
 * what it still reads and which error each kind of cut gives.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "ty/screen_capture/frame_packet.hpp"
#include "ty/screen_capture/ping.hpp"

namespace ty::screen_capture {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins the parts in order. Inside a call, braces list the bytes themselves while Bytes(17, 0)
// with parentheses means seventeen zeros; swapping the two forms changes the message length.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Takes the characters without the terminating zero, which would otherwise shift all fields after
// the tag by one byte.
Bytes text(const char* s) {
  return Bytes(s, s + std::char_traits<char>::length(s));
}

TEST(FramePacket, FullFrameLayoutAndRoundTrip) {
  const Bytes jpeg{0xFF, 0xD8, 0x01, 0xFF, 0xD9};
  // 0x11780 is 71552, which does not fit the two-byte width field, so 0x1780 (6016) is written.
  // Quality 95 passes through as it is: the limit of 90 belongs to the JPEG encoder, not to the
  // packet.
  auto message = encode_full_frame_packet(0x11780, 1080, jpeg, 95, 0x0102030405060708ull);
  const Bytes expected = concat({text("TYF2"),
                                 {0x17, 0x80, 0x04, 0x38, 0x00, 95},
                                 {1, 2, 3, 4, 5, 6, 7, 8},
                                 {0, 0, 0, 5},
                                 jpeg});
  EXPECT_EQ(message, expected);  // width takes its low 16 bits

  auto parsed = parse_frame_packet(message);
  ASSERT_TRUE(parsed) << frame_packet_error_text(parsed.error());
  const auto& full = std::get<FullFramePacket>(*parsed);
  EXPECT_EQ(full.width, 0x1780);
  EXPECT_EQ(full.height, 1080);
  EXPECT_EQ(full.quality, 95);
  EXPECT_EQ(full.timestamp, 0x0102030405060708ull);
  EXPECT_EQ(full.jpeg, jpeg);
}

TEST(FramePacket, TilesLayoutAndRoundTrip) {
  // The tiles differ in body length, so the second one is found only if the parser steps over the
  // first by its stored length: 8 bytes of column, row and length, then the body.
  std::vector<EncodedTile> tiles{{{0xAA}, 3, 2}, {{0xBB, 0xCC}, 29, 16}};
  auto message = encode_tiles_packet(1920, 1080, 64, tiles, 42);
  const Bytes expected = concat({text("TYT2"),
                                 {0x07, 0x80, 0x04, 0x38, 0x00, 64, 0x00, 2},
                                 {0, 0, 0, 0, 0, 0, 0, 42},
                                 {0, 3, 0, 2, 0, 0, 0, 1, 0xAA},
                                 {0, 29, 0, 16, 0, 0, 0, 2, 0xBB, 0xCC}});
  EXPECT_EQ(message, expected);

  auto parsed = parse_frame_packet(message);
  ASSERT_TRUE(parsed) << frame_packet_error_text(parsed.error());
  const auto& packet = std::get<TilesPacket>(*parsed);
  EXPECT_EQ(packet.width, 1920);
  EXPECT_EQ(packet.tile_size, 64);
  EXPECT_EQ(packet.timestamp, 42u);
  ASSERT_EQ(packet.tiles.size(), 2u);
  EXPECT_EQ(packet.tiles[1].column, 29);
  EXPECT_EQ(packet.tiles[1].row, 16);
  EXPECT_EQ(packet.tiles[1].jpeg, (Bytes{0xBB, 0xCC}));
}

// The older tags have no 8-byte timestamp, so the body length or the first tile follows directly
// and the timestamp reads as 0. The encoders shown here write only the newer tags, hence the
// hand-built input.
TEST(FramePacket, OlderLayoutsReadWithoutTimestamp) {
  auto full =
      parse_frame_packet(concat({text("TYF1"), {0, 10, 0, 20, 9, 50}, {0, 0, 0, 2}, {7, 8}, {99}}));
  ASSERT_TRUE(full) << frame_packet_error_text(full.error());
  const auto& f = std::get<FullFramePacket>(*full);
  EXPECT_EQ(f.width, 10);
  // The byte before the quality is 9 here instead of 0. Reading both as one number would give
  // 2354, so this shows that only the second byte counts.
  EXPECT_EQ(f.quality, 50);
  EXPECT_EQ(f.timestamp, 0u);
  EXPECT_EQ(f.jpeg, (Bytes{7, 8}));  // trailing bytes ignored

  auto tiles = parse_frame_packet(
      concat({text("TYT1"), {0, 10, 0, 20, 0, 64, 0, 1}, {0, 1, 0, 0, 0, 0, 0, 1, 5}}));
  ASSERT_TRUE(tiles) << frame_packet_error_text(tiles.error());
  const auto& t = std::get<TilesPacket>(*tiles);
  EXPECT_EQ(t.timestamp, 0u);
  ASSERT_EQ(t.tiles.size(), 1u);
  EXPECT_EQ(t.tiles[0].jpeg, Bytes{5});
}

TEST(FramePacket, RefusalTable) {
  // A complete header that promises three tiles. The messages below supply fewer, so the failure
  // comes from the tiles and not from the header.
  const Bytes header_tyt2 = concat({text("TYT2"), {0, 10, 0, 10, 0, 64, 0, 3}, Bytes(8, 0)});
  // Two whole tiles of 9 bytes each. The parser must refuse when it looks for the third, both with
  // nothing left and with 3 of its 8 header bytes.
  const Bytes two_tiles =
      concat({header_tyt2, {0, 0, 0, 0, 0, 0, 0, 1, 1}, {0, 1, 0, 0, 0, 0, 0, 1, 2}});
  // The tile announces 4 body bytes and only 3 follow.
  const Bytes cut_tile = concat({header_tyt2, {0, 0, 0, 0, 0, 0, 0, 4, 1, 2, 3}});
  struct Case {
    // The zero runs stop one byte short of a full header: after the tag, TYF2 needs 6 + 8 + 4 = 18
    // bytes, TYF1 10, TYT2 16 and TYT1 8. The body length 0xFFFFFFFF must be refused too; added to
    // an offset in 32 bits it would wrap to a small number and seem to fit.
    Bytes message;
    FramePacketError error;
  } cases[] = {
      {text("TYF2xyz"), FramePacketError::TooShort},
      {concat({text("TYF2"), Bytes(17, 0)}), FramePacketError::FrameHeader},
      {concat({text("TYF2"), Bytes(14, 0), {0, 0, 0, 3}, {1, 2}}), FramePacketError::FrameBody},
      {concat({text("TYF1"), Bytes(9, 0)}), FramePacketError::FrameHeader},
      {concat({text("TYF1"), Bytes(6, 0), {0, 0, 0, 1}}), FramePacketError::FrameBody},
      {concat({text("TYT2"), Bytes(15, 0)}), FramePacketError::TilesHeader},
      {concat({text("TYT1"), Bytes(7, 0)}), FramePacketError::TilesHeader},
      {two_tiles, FramePacketError::TileHeader},
      {concat({two_tiles, {0, 0, 0}}), FramePacketError::TileHeader},
      {cut_tile, FramePacketError::TileBody},
      {concat({text("TYF2"), Bytes(14, 0), {0xFF, 0xFF, 0xFF, 0xFF}}), FramePacketError::FrameBody},
      {text("TYF3abcd"), FramePacketError::UnknownTag},
  };
  for (const auto& c : cases) {
    auto result = parse_frame_packet(c.message);
    ASSERT_FALSE(result) << frame_packet_error_text(c.error);
    EXPECT_EQ(result.error(), c.error) << "length " << c.message.size();
  }
}

TEST(FramePacket, EveryRefusalHasItsText) {
  const std::pair<FramePacketError, std::string_view> texts[] = {
      {FramePacketError::TooShort, "kare çok kısa"},
      {FramePacketError::FrameHeader, "kare başlığı eksik"},
      {FramePacketError::FrameBody, "kare gövdesi eksik"},
      {FramePacketError::TilesHeader, "kutucuk başlığı eksik"},
      {FramePacketError::TileHeader, "kutucuk eksik"},
      {FramePacketError::TileBody, "kutucuk gövdesi eksik"},
      {FramePacketError::UnknownTag, "bilinmeyen kare"},
  };
  for (const auto& [error, text] : texts) EXPECT_EQ(frame_packet_error_text(error), text);
}

TEST(FramePacket, EmptyBodiesParse) {
  auto full = parse_frame_packet(encode_full_frame_packet(1, 1, {}, 70, 5));
  ASSERT_TRUE(full);
  // Index 0 is the full frame, so the order of the variant's alternatives is pinned as well.
  EXPECT_EQ(full->index(), 0u);
  EXPECT_TRUE(std::get<FullFramePacket>(*full).jpeg.empty());
  auto tiles = parse_frame_packet(encode_tiles_packet(1, 1, 64, {}, 5));
  ASSERT_TRUE(tiles);
  EXPECT_TRUE(std::get<TilesPacket>(*tiles).tiles.empty());
}

TEST(Ping, KindsAreToldApartByLength) {
  const auto ping = encode_ping(0x0A0B0C0D0E0F1011ull);
  EXPECT_EQ(Bytes(ping.begin(), ping.end()),
            concat({text("TYPG"), {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11}}));
  // The comparison with an optional holds only if it has a value and that value matches.
  EXPECT_EQ(is_ping(ping), 0x0A0B0C0D0E0F1011ull);
  auto parsed_ping = parse_ping_or_pong(ping);
  ASSERT_TRUE(parsed_ping);
  EXPECT_EQ(parsed_ping->kind, PingKind::Ping);

  const auto pong = encode_pong(5, 9);
  EXPECT_EQ(is_ping(pong), std::nullopt);
  auto parsed_pong = parse_ping_or_pong(pong);
  ASSERT_TRUE(parsed_pong);
  EXPECT_EQ(parsed_pong->kind, PingKind::Pong);
  EXPECT_EQ(parsed_pong->first, 5u);
  EXPECT_EQ(parsed_pong->second, 9u);

  EXPECT_EQ(parse_ping_or_pong(concat({text("TYPG"), Bytes(12, 0)})), std::nullopt);  // 16 bytes
  Bytes other_tag(pong.begin(), pong.end());
  // The length stays that of a valid pong, so only the tag can cause the refusal.
  other_tag[3] = 'X';
  EXPECT_EQ(parse_ping_or_pong(other_tag), std::nullopt);
  EXPECT_EQ(is_ping(concat({text("TYPG"), Bytes(9, 0)})), std::nullopt);
}

}  // namespace
}  // namespace ty::screen_capture
