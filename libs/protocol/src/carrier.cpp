/*
 * Frames a byte block as a record: a four-byte big-endian length, then the block itself. The
 * length covers the block alone, so 300 bytes follow the header 00 00 01 2C.
 */
#include "ty/protocol/carrier.hpp"

#include "ty/protocol/byte_reader.hpp"
#include "ty/protocol/byte_writer.hpp"

namespace ty::protocol {

std::array<std::uint8_t, kCarrierHeaderSize> carrier_header(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

std::expected<std::vector<std::uint8_t>, FrameError> carrier_record(
    std::span<const std::uint8_t> frame) {
  // Checked before the cast to 32 bits below, which would otherwise shorten a larger size
  // silently.
  if (frame.size() > kMaxCarrierRecord) return std::unexpected(FrameError::TooBig);
  ByteWriter record(kCarrierHeaderSize + frame.size());
  record.bytes(carrier_header(static_cast<std::uint32_t>(frame.size()))).bytes(frame);
  return std::move(record).take();
}

std::optional<std::uint32_t> carrier_record_length(
    std::span<const std::uint8_t, kCarrierHeaderSize> header) {
  ByteReader reader(header);
  const auto length = reader.u32_be();
  // Zero is refused as well as an over-limit length, so a returned length is at least 1.
  if (!length || *length == 0 || *length > kMaxCarrierRecord) return std::nullopt;
  return length;
}

}  // namespace ty::protocol
