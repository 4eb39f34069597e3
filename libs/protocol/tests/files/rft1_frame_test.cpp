/*
 * Pins the byte layout and refusals of RFT1 data frames and of the transfer ids they carry. The id
 * tests cover parsing, formatting and making ids from random bytes. The frame tests build data
 * frames with encode_data_frame, or with start_data_frame and a copy of the chunk, and read them
 * back through decode_data_frame. Error texts are compared literally, so new wording or another
 * order of checks fails here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ty/protocol/files/rft1_frame.hpp"
#include "ty/protocol/files/transfer_id.hpp"

namespace {

using namespace ty::protocol::files;

constexpr const char* kId = "0f9c2b1a-6d3e-4f5a-8b7c-9d0e1f2a3b4c";

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(TransferId, AcceptsTheFourFormsInEitherCaseAndRefusesOthers) {
  const auto canonical = parse_transfer_id(kId);
  ASSERT_TRUE(canonical);
  EXPECT_EQ(format_transfer_id(*canonical), kId);
  for (const char* form :
       {"0F9C2B1A-6D3E-4F5A-8B7C-9D0E1F2A3B4C", "0f9c2b1a6d3e4f5a8b7c9d0e1f2a3b4c",
        "{0f9c2b1a-6d3e-4f5a-8b7c-9d0e1f2a3b4c}",
        "urn:uuid:0f9c2b1a-6d3e-4f5a-8b7c-9d0e1f2a3b4c"}) {
    EXPECT_EQ(parse_transfer_id(form), canonical) << form;
  }
  // The fourth entry still has 36 characters and 32 hex digits, but its first hyphen comes one
  // place late, so counting alone would not refuse it.
  for (const char* bad :
       {"", "0f9c2b1a-6d3e-4f5a-8b7c-9d0e1f2a3b4", "0f9c2b1a-6d3e-4f5a-8b7c-9d0e1f2a3b4g",
        "0f9c2b1a6-d3e-4f5a-8b7c-9d0e1f2a3b4c", "(0f9c2b1a-6d3e-4f5a-8b7c-9d0e1f2a3b4c)",
        "urn:uuix:0f9c2b1a-6d3e-4f5a-8b7c-9d0e1f2a3b4c", "../../etc/passwd"}) {
    EXPECT_FALSE(is_valid_transfer_id(bad)) << bad;
  }
}

// The high half of byte 6 becomes 4 and the top two bits of byte 8 become binary 10. From 0xFF
// these bytes turn into 0x4F and 0xBF, from 0x00 into 0x40 and 0x80, so the two inputs show bits
// being both cleared and set.
TEST(TransferId, RandomBytesBecomeAVersionFourIdentifier) {
  TransferIdBytes all_ones;
  all_ones.fill(0xFF);
  EXPECT_EQ(transfer_id_from_random(all_ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  TransferIdBytes zeros{};
  EXPECT_EQ(transfer_id_from_random(zeros), "00000000-0000-4000-8000-000000000000");
}

TEST(Rft1Frame, KindLooksAtTagAndKindByteOnly) {
  struct Case {
    std::string message;
    Rft1Kind kind;
  };
  const Case cases[] = {{"RFT1C{}", Rft1Kind::Control}, {"RFT1D", Rft1Kind::Data},
                        {"RFT1", Rft1Kind::Other},      {"RFT1c", Rft1Kind::Other},
                        {"RFT1d", Rft1Kind::Other},     {"RFT2D", Rft1Kind::Other},
                        {"", Rft1Kind::Other}};
  for (const Case& c : cases) EXPECT_EQ(rft1_frame_kind(bytes(c.message)), c.kind) << c.message;
}

TEST(Rft1Frame, DataFrameRoundTripsWithLittleEndianPositionAndCanonicalId) {
  const std::vector<std::uint8_t> chunk = {1, 2, 3};
  auto frame = encode_data_frame("{0F9C2B1A-6D3E-4F5A-8B7C-9D0E1F2A3B4C}", 1, chunk);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), kDataHeaderSize + 3);
  // The tag takes bytes 0 to 4 and the id bytes 5 to 20, which puts the offset at 21 to 28, lowest
  // byte first.
  EXPECT_EQ((std::vector<std::uint8_t>(frame->begin() + 21, frame->begin() + 29)),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ((*frame)[5], 0x0f);
  auto chunk_read = decode_data_frame(*frame);
  ASSERT_TRUE(chunk_read);
  EXPECT_EQ(chunk_read->transfer_id, kId);
  EXPECT_EQ(chunk_read->offset, 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(chunk_read->data.begin(), chunk_read->data.end()), chunk);
  // The chunk is a view into the message, not a copy.
  EXPECT_EQ(chunk_read->data.data(), frame->data() + kDataHeaderSize);
}

TEST(Rft1Frame, StartedFrameMatchesTheEncodedOne) {
  const std::vector<std::uint8_t> chunk = {9, 8, 7};
  auto started = start_data_frame(kId, 0x0102030405060708ull, chunk.size());
  ASSERT_TRUE(started);
  // start_data_frame is given only the chunk's size and leaves that much room behind the header,
  // so the chunk can be filled in place.
  std::copy(chunk.begin(), chunk.end(), started->begin() + kDataHeaderSize);
  EXPECT_EQ(*started, *encode_data_frame(kId, 0x0102030405060708ull, chunk));
  EXPECT_EQ(start_data_frame(kId, 0, kMaxChunkSize + 1).error().kind, Rft1Error::ChunkTooLarge);
  EXPECT_EQ(start_data_frame("x", 0, 1).error().kind, Rft1Error::InvalidTransferId);
}

TEST(Rft1Frame, DataFrameSizeLimitsAndErrors) {
  const std::vector<std::uint8_t> oversized(kMaxChunkSize + 1);
  auto too_big = encode_data_frame("not an id", 0, oversized);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().text(), "parça çok büyük");  // size is checked before the id
  auto bad_id = encode_data_frame("not an id", 0, {});
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().text(), "geçersiz transfer kimliği");

  // The 0xAB filler also lands in the id, so the decoder accepts ids that are not version 4. A
  // size below 5 would make the tag copy run past the end.
  auto frame_of = [](std::size_t size) {
    std::vector<std::uint8_t> frame(size, 0xAB);
    const std::string head = "RFT1D";
    std::copy(head.begin(), head.end(), frame.begin());
    return frame;
  };
  EXPECT_TRUE(decode_data_frame(frame_of(29)).has_value());
  EXPECT_TRUE(decode_data_frame(frame_of(29))->data.empty());
  EXPECT_TRUE(decode_data_frame(frame_of(kMaxDataFrameSize)).has_value());
  struct Case {
    std::vector<std::uint8_t> message;
    const char* text;
  };
  // The tag is checked before the header length: RFT1C{} is also shorter than a header, yet it is
  // reported as not being a data frame. The TYF2D entry has 30 bytes, more than the 29 a header
  // needs, so only its tag can be at fault.
  const Case cases[] = {{frame_of(kMaxDataFrameSize + 1), "parça çok büyük"},
                        {frame_of(28), "parça başlığı eksik"},
                        {frame_of(5), "parça başlığı eksik"},
                        {bytes("RFT1"), "parça çerçevesi değil"},
                        {bytes("RFT1C{}"), "parça çerçevesi değil"},
                        {bytes("TYF2D0123456789012345678901234"), "parça çerçevesi değil"}};
  for (const Case& c : cases) {
    auto read = decode_data_frame(c.message);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().text(), c.text);
  }
}

}  // namespace
