#pragma once
// "RFT1" session messages of the file-transfer engine. Two kinds share the tag:
//
// Data frame, one chunk of a file:
//   "RFT1" | 'D' | transfer id (16 bytes) | position (u64 little-endian) | chunk (0..200000 bytes)
// The chunk runs to the end of the message; there is no length field.
//
// Control frame, one FileControl message (file_control.hpp):
//   "RFT1" | 'C' | compact JSON in UTF-8
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ty::protocol::files {

inline constexpr std::string_view kRft1Tag = "RFT1";
inline constexpr std::size_t kDataHeaderSize = 29;
inline constexpr std::size_t kMaxChunkSize = 200'000;
inline constexpr std::size_t kMaxDataFrameSize = kDataHeaderSize + kMaxChunkSize;

enum class Rft1Kind : std::uint8_t { Control, Data, Other };

enum class Rft1Error : std::uint8_t {
  ChunkTooLarge,      // "parça çok büyük"
  InvalidTransferId,  // "geçersiz transfer kimliği"
  NotDataFrame,       // "parça çerçevesi değil"
  DataHeaderMissing,  // "parça başlığı eksik"
  NotControlFrame,    // "kontrol çerçevesi değil"
  UnreadableControl,  // the JSON breaks a reading rule; the detail says which
  UnwritableControl,  // a text to write is not valid UTF-8
};

struct Rft1Failure {
  Rft1Error kind;
  // The JSON reader's or writer's own description, for the last two kinds.
  std::string detail;

  // The fixed text of the kind, or the detail where the kind has none.
  std::string text() const;
};

// One chunk read from a data frame. `data` views the message it came from.
struct FileChunk {
  std::string transfer_id;  // canonical text
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> data;
};

// Control, Data or Other (too short, another tag, or another kind byte).
Rft1Kind rft1_frame_kind(std::span<const std::uint8_t> message);

// Builds a data frame in one allocation of exactly 29 + chunk bytes. The chunk
// size is checked before the identifier.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Rft1Failure> encode_data_frame(
    std::string_view transfer_id, std::uint64_t offset, std::span<const std::uint8_t> chunk);

// A data frame of 29 + chunk_size bytes whose header is written and whose chunk
// is left for the caller to fill (for example by reading the file straight into
// it); shrink it with resize() when fewer bytes came. Same checks as
// encode_data_frame.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Rft1Failure> start_data_frame(
    std::string_view transfer_id, std::uint64_t offset, std::size_t chunk_size);

// Reads a data frame without copying the chunk.
[[nodiscard]] std::expected<FileChunk, Rft1Failure> decode_data_frame(
    std::span<const std::uint8_t> message);

}  // namespace ty::protocol::files
