/*
 * Recognises RFT1 frames by tag and kind byte, and builds and reads the data frames that carry
 * file chunks. A data frame holds the tag, 'D', a 16-byte transfer id, a little-endian 64-bit
 * offset and then the chunk, which makes 4 + 1 + 16 + 8 = 29 bytes before the payload. Transfer
 * ids are text at the interface and raw bytes in the frame.
 */
#include "ty/protocol/files/rft1_frame.hpp"

#include <cstring>

#include "ty/protocol/byte_reader.hpp"
#include "ty/protocol/byte_writer.hpp"
#include "ty/protocol/files/transfer_id.hpp"

namespace ty::protocol::files {

std::string Rft1Failure::text() const {
  switch (kind) {
    case Rft1Error::ChunkTooLarge:
      return "parça çok büyük";
    case Rft1Error::InvalidTransferId:
      return "geçersiz transfer kimliği";
    case Rft1Error::NotDataFrame:
      return "parça çerçevesi değil";
    case Rft1Error::DataHeaderMissing:
      return "parça başlığı eksik";
    case Rft1Error::NotControlFrame:
      return "kontrol çerçevesi değil";
    case Rft1Error::UnreadableControl:
    case Rft1Error::UnwritableControl:
      return detail;
  }
  return detail;
}

// The length is tested first so that the tag comparison and message[4] stay inside the span.
// Anything too short or unknown is Other, not an error.
Rft1Kind rft1_frame_kind(std::span<const std::uint8_t> message) {
  if (message.size() < 5 || std::memcmp(message.data(), kRft1Tag.data(), 4) != 0)
    return Rft1Kind::Other;
  if (message[4] == 'C') return Rft1Kind::Control;
  if (message[4] == 'D') return Rft1Kind::Data;
  return Rft1Kind::Other;
}

std::expected<std::vector<std::uint8_t>, Rft1Failure> encode_data_frame(
    std::string_view transfer_id, std::uint64_t offset, std::span<const std::uint8_t> chunk) {
  // Size is checked before the id, so a call with both wrong reports ChunkTooLarge.
  if (chunk.size() > kMaxChunkSize)
    return std::unexpected(Rft1Failure{Rft1Error::ChunkTooLarge, {}});
  const auto id = parse_transfer_id(transfer_id);
  if (!id) return std::unexpected(Rft1Failure{Rft1Error::InvalidTransferId, {}});
  ByteWriter writer(kDataHeaderSize + chunk.size());
  writer.tag(kRft1Tag).u8('D').bytes(*id).u64_le(offset).bytes(chunk);
  return std::move(writer).take();
}

// Produces the same header as encode_data_frame without needing the chunk bytes yet.
std::expected<std::vector<std::uint8_t>, Rft1Failure> start_data_frame(std::string_view transfer_id,
                                                                       std::uint64_t offset,
                                                                       std::size_t chunk_size) {
  if (chunk_size > kMaxChunkSize) return std::unexpected(Rft1Failure{Rft1Error::ChunkTooLarge, {}});
  const auto id = parse_transfer_id(transfer_id);
  if (!id) return std::unexpected(Rft1Failure{Rft1Error::InvalidTransferId, {}});
  ByteWriter writer(kDataHeaderSize + chunk_size);
  writer.tag(kRft1Tag).u8('D').bytes(*id).u64_le(offset);
  std::vector<std::uint8_t> frame = std::move(writer).take();
  // Extends the frame with chunk_size zero bytes where the payload belongs.
  frame.resize(kDataHeaderSize + chunk_size);
  return frame;
}

std::expected<FileChunk, Rft1Failure> decode_data_frame(std::span<const std::uint8_t> message) {
  if (rft1_frame_kind(message) != Rft1Kind::Data)
    return std::unexpected(Rft1Failure{Rft1Error::NotDataFrame, {}});
  // The reads below dereference their results without testing them, so this check has to stay
  // ahead of them.
  if (message.size() < kDataHeaderSize)
    return std::unexpected(Rft1Failure{Rft1Error::DataHeaderMissing, {}});
  if (message.size() > kMaxDataFrameSize)
    return std::unexpected(Rft1Failure{Rft1Error::ChunkTooLarge, {}});
  ByteReader reader(message);
  (void)reader.skip(5);
  TransferIdBytes id{};
  const auto id_bytes = reader.bytes(id.size());
  std::memcpy(id.data(), id_bytes->data(), id.size());
  const auto offset = reader.u64_le();
  // The id comes back in the hyphenated lower-case form, whichever form the sender started from.
  return FileChunk{format_transfer_id(id), *offset, reader.rest()};
}

}  // namespace ty::protocol::files
