/*
 * Appends fields to one byte vector in call order; each method returns the writer so that calls
 * can be chained.
 */
#include "ty/protocol/byte_writer.hpp"

namespace ty::protocol {

// A longer tag is cut to four bytes; a shorter one is written unpadded.
ByteWriter& ByteWriter::tag(std::string_view four_chars) {
  return text(four_chars.substr(0, 4));
}

ByteWriter& ByteWriter::u8(std::uint8_t value) {
  bytes_.push_back(value);
  return *this;
}

ByteWriter& ByteWriter::bytes(std::span<const std::uint8_t> data) {
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  return *this;
}

ByteWriter& ByteWriter::text(std::string_view data) {
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  return *this;
}

// `width` is in bytes, at most 8. Value 0x0102 with width 2 gives 01 02; higher bytes are dropped.
ByteWriter& ByteWriter::be(std::uint64_t value, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
    bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
  return *this;
}

ByteWriter& ByteWriter::le(std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (i * 8)));
  return *this;
}

}  // namespace ty::protocol
