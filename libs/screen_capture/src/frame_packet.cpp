/*
 * Packs encoded pictures into binary messages and reads them back. A message begins with a
 * four-byte tag that tells a full frame from a set of tiles, and whether the header carries a
 * timestamp; the numbers are big-endian. The encoders write the timestamped forms, while
 * parse_frame_packet also accepts the two shorter ones and picks the parser and header length by
 * the tag. The parsers check each length against the bytes left before reading, and copy the JPEG
 * data, so a packet does not depend on the message buffer.
 */
#include "ty/screen_capture/frame_packet.hpp"

#include <cstring>

#include "byte_order.hpp"

namespace ty::screen_capture {
namespace {

// The array of five is a four-letter literal with its terminating zero, which is not compared.
bool has_tag(std::span<const std::uint8_t> message, const char (&tag)[5]) {
  return message.size() >= 4 && std::memcmp(message.data(), tag, 4) == 0;
}

// Both full frame layouts agree up to byte 10. The timestamped one then has eight bytes of time
// before the length, the other has the length at once.
std::expected<FramePacket, FramePacketError> parse_full(std::span<const std::uint8_t> m,
                                                        std::size_t header, bool timestamped) {
  if (m.size() < header) return std::unexpected(FramePacketError::FrameHeader);
  const std::uint8_t* p = m.data();
  // The length is the last field of the header in both layouts: at byte 18 of 22, or byte 10 of
  // 14. It is held in 64 bits for the sum below.
  const std::uint64_t n = get_be<std::uint32_t>(p + header - 4);
  // Bytes beyond the body are accepted and ignored.
  if (m.size() < header + n) return std::unexpected(FramePacketError::FrameBody);
  FullFramePacket frame;
  frame.width = get_be<std::uint16_t>(p + 4);
  frame.height = get_be<std::uint16_t>(p + 6);
  frame.quality = p[9];
  // Without a timestamp in the message the field is 0, which a reader cannot tell from a sent 0.
  frame.timestamp = timestamped ? get_be<std::uint64_t>(p + 10) : 0;
  frame.jpeg.assign(p + header, p + header + n);
  return frame;
}

// Reads the tiles one after another; a single incomplete tile fails the whole message, and the
// tiles already read are discarded.
std::expected<FramePacket, FramePacketError> parse_tiles(std::span<const std::uint8_t> m,
                                                         std::size_t header, bool timestamped) {
  if (m.size() < header) return std::unexpected(FramePacketError::TilesHeader);
  const std::uint8_t* p = m.data();
  TilesPacket packet;
  packet.width = get_be<std::uint16_t>(p + 4);
  packet.height = get_be<std::uint16_t>(p + 6);
  packet.tile_size = get_be<std::uint16_t>(p + 8);
  const std::uint16_t count = get_be<std::uint16_t>(p + 10);
  packet.timestamp = timestamped ? get_be<std::uint64_t>(p + 12) : 0;
  packet.tiles.reserve(count);
  std::size_t at = header;
  for (std::uint16_t i = 0; i < count; ++i) {
    // Cannot wrap below zero: the header was checked above, and `at` moves on only by a size found
    // to fit in what is left.
    const std::size_t left = m.size() - at;
    if (left < 8) return std::unexpected(FramePacketError::TileHeader);
    const std::uint64_t n = get_be<std::uint32_t>(p + at + 4);
    if (left < 8 + n) return std::unexpected(FramePacketError::TileBody);
    EncodedTile tile;
    tile.column = get_be<std::uint16_t>(p + at);
    tile.row = get_be<std::uint16_t>(p + at + 2);
    tile.jpeg.assign(p + at + 8, p + at + 8 + n);
    packet.tiles.push_back(std::move(tile));
    // Each tile takes eight bytes of column, row and length plus its data: with a header of 20 and
    // tiles of 100 and 50 bytes, `at` goes 20, 128, 186.
    at += 8 + n;
  }
  return packet;
}

}  // namespace

// Width and height are cut to 16 bits and the data length to 32, so the caller must keep within
// those ranges.
std::vector<std::uint8_t> encode_full_frame_packet(std::uint32_t width, std::uint32_t height,
                                                   std::span<const std::uint8_t> jpeg,
                                                   std::uint8_t quality, std::uint64_t timestamp) {
  std::vector<std::uint8_t> out(22 + jpeg.size());
  std::uint8_t* p = out.data();
  std::memcpy(p, "TYF2", 4);
  put_be<std::uint16_t>(p + 4, static_cast<std::uint16_t>(width));
  put_be<std::uint16_t>(p + 6, static_cast<std::uint16_t>(height));
  // Byte 8 is always written as 0, and parse_full does not look at it.
  p[8] = 0;
  p[9] = quality;
  put_be<std::uint64_t>(p + 10, timestamp);
  put_be<std::uint32_t>(p + 18, static_cast<std::uint32_t>(jpeg.size()));
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!jpeg.empty()) std::memcpy(p + 22, jpeg.data(), jpeg.size());
  return out;
}

std::vector<std::uint8_t> encode_tiles_packet(std::uint32_t width, std::uint32_t height,
                                              std::uint32_t tile_size,
                                              std::span<const EncodedTile> tiles,
                                              std::uint64_t timestamp) {
  // The size is added up first, so the buffer is allocated once and the writes below fill it
  // exactly.
  std::size_t length = 20;
  for (const auto& tile : tiles) length += 8 + tile.jpeg.size();
  std::vector<std::uint8_t> out(length);
  std::uint8_t* p = out.data();
  std::memcpy(p, "TYT2", 4);
  put_be<std::uint16_t>(p + 4, static_cast<std::uint16_t>(width));
  put_be<std::uint16_t>(p + 6, static_cast<std::uint16_t>(height));
  put_be<std::uint16_t>(p + 8, static_cast<std::uint16_t>(tile_size));
  // The count has 16 bits, so a packet can announce at most 65535 tiles.
  put_be<std::uint16_t>(p + 10, static_cast<std::uint16_t>(tiles.size()));
  put_be<std::uint64_t>(p + 12, timestamp);
  std::size_t at = 20;
  for (const auto& tile : tiles) {
    put_be<std::uint16_t>(p + at, tile.column);
    put_be<std::uint16_t>(p + at + 2, tile.row);
    put_be<std::uint32_t>(p + at + 4, static_cast<std::uint32_t>(tile.jpeg.size()));
    if (!tile.jpeg.empty()) std::memcpy(p + at + 8, tile.jpeg.data(), tile.jpeg.size());
    at += 8 + tile.jpeg.size();
  }
  return out;
}

std::string_view frame_packet_error_text(FramePacketError error) {
  switch (error) {
    case FramePacketError::TooShort:
      return "kare çok kısa";
    case FramePacketError::FrameHeader:
      return "kare başlığı eksik";
    case FramePacketError::FrameBody:
      return "kare gövdesi eksik";
    case FramePacketError::TilesHeader:
      return "kutucuk başlığı eksik";
    case FramePacketError::TileHeader:
      return "kutucuk eksik";
    case FramePacketError::TileBody:
      return "kutucuk gövdesi eksik";
    case FramePacketError::UnknownTag:
      return "bilinmeyen kare";
  }
  return "bilinmeyen kare";
}

std::expected<FramePacket, FramePacketError> parse_frame_packet(
    std::span<const std::uint8_t> message) {
  // Eight bytes cover the tag, width and height. A shorter message is TooShort whatever its tag;
  // one of 8 to 21 bytes tagged TYF2 gives FrameHeader instead.
  if (message.size() < 8) return std::unexpected(FramePacketError::TooShort);
  if (has_tag(message, "TYF2")) return parse_full(message, 22, true);
  if (has_tag(message, "TYF1")) return parse_full(message, 14, false);
  if (has_tag(message, "TYT2")) return parse_tiles(message, 20, true);
  if (has_tag(message, "TYT1")) return parse_tiles(message, 12, false);
  return std::unexpected(FramePacketError::UnknownTag);
}

}  // namespace ty::screen_capture
