/*
 * Checks that ByteWriter and ByteReader agree on tags, integers of each width in both byte orders,
 * and raw bytes. One test writes a buffer and reads it back in the same order, since nothing in
 * the buffer marks field types. The others feed short or mismatching input and check that a failed
 * read leaves the position where it was.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ty/protocol/byte_reader.hpp"
#include "ty/protocol/byte_writer.hpp"

namespace {

using ty::protocol::ByteReader;
using ty::protocol::ByteWriter;

TEST(ByteWriterReader, RoundTripsEveryWidthInBothByteOrders) {
  ByteWriter w;
  // The tag takes bytes 0 to 3, the u8 byte 4, and the big-endian fields bytes 5 to 18. The
  // little-endian fields therefore start at byte 19, which the index checks below rely on.
  w.tag("TYF2").u8(0xAB).u16_be(0x0102).u32_be(0x03040506).u64_be(0x0708090A0B0C0D0EULL);
  w.u16_le(0x0102).u32_le(0x03040506).u64_le(0x0708090A0B0C0D0EULL).text("xy");
  const std::vector<std::uint8_t> bytes = std::move(w).take();
  ASSERT_EQ(bytes.size(), 4u + 1 + 2 + 4 + 8 + 2 + 4 + 8 + 2);
  EXPECT_EQ(bytes[5], 0x01);   // big-endian high byte first
  EXPECT_EQ(bytes[19], 0x02);  // little-endian low byte first

  ByteReader r(bytes);
  EXPECT_TRUE(r.tag("TYF2"));
  EXPECT_EQ(r.u8(), 0xAB);
  EXPECT_EQ(r.u16_be(), 0x0102);
  EXPECT_EQ(r.u32_be(), 0x03040506u);
  EXPECT_EQ(r.u64_be(), 0x0708090A0B0C0D0EULL);
  EXPECT_EQ(r.u16_le(), 0x0102);
  EXPECT_EQ(r.u32_le(), 0x03040506u);
  EXPECT_EQ(r.u64_le(), 0x0708090A0B0C0D0EULL);
  auto tail = r.bytes(2);
  ASSERT_TRUE(tail);
  EXPECT_EQ((*tail)[0], 'x');
  EXPECT_TRUE(r.at_end());
}

TEST(ByteReader, NeverReadsPastTheEnd) {
  const std::vector<std::uint8_t> three{1, 2, 3};
  ByteReader r(three);
  EXPECT_FALSE(r.u32_be());
  EXPECT_EQ(r.position(), 0u);  // a failed read consumes nothing
  EXPECT_FALSE(r.tag("ABCD"));
  EXPECT_FALSE(r.bytes(4));
  EXPECT_FALSE(r.skip(4));
  // The failed reads above moved nothing, so this one still starts at byte 1 and gives 0x0201 from
  // the bytes 1, 2.
  EXPECT_EQ(r.u16_le(), 0x0201);
  EXPECT_FALSE(r.u16_be());
  EXPECT_EQ(r.u8(), 3);
  EXPECT_FALSE(r.u8());
  EXPECT_TRUE(r.rest().empty());
}

TEST(ByteReader, TagMustMatchExactly) {
  const std::vector<std::uint8_t> m{'T', 'Y', 'F', '2', 0};
  ByteReader r(m);
  // A mismatch must not consume the bytes, or the matching tag below would fail. A shorter tag is
  // refused as well, although the buffer starts with it.
  EXPECT_FALSE(r.tag("TYF1"));
  EXPECT_FALSE(r.tag("TYF"));
  EXPECT_TRUE(r.tag("TYF2"));
  EXPECT_EQ(r.remaining(), 1u);
}

}  // namespace
