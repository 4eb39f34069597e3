#pragma once
// The frame and tile session messages: "TYF2" (a full JPEG frame) and "TYT2"
// (changed tiles), written by the client; the reader also takes the older
// "TYF1" and "TYT1", which carry no timestamp. Integers are big-endian.
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "ty/screen_capture/diff.hpp"

namespace ty::screen_capture {

struct FullFramePacket {
  std::uint8_t quality = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint64_t timestamp = 0;  // Unix milliseconds at capture; 0 for "TYF1"
  std::vector<std::uint8_t> jpeg;
};

struct TilesPacket {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t tile_size = 0;
  std::uint64_t timestamp = 0;  // 0 for "TYT1"
  std::vector<EncodedTile> tiles;
};

using FramePacket = std::variant<FullFramePacket, TilesPacket>;

// Width, height, tile size and tile count are written as their low 16 bits.
std::vector<std::uint8_t> encode_full_frame_packet(std::uint32_t width, std::uint32_t height,
                                                   std::span<const std::uint8_t> jpeg,
                                                   std::uint8_t quality, std::uint64_t timestamp);
std::vector<std::uint8_t> encode_tiles_packet(std::uint32_t width, std::uint32_t height,
                                              std::uint32_t tile_size,
                                              std::span<const EncodedTile> tiles,
                                              std::uint64_t timestamp);

enum class FramePacketError : std::uint8_t {
  TooShort,     // "kare çok kısa": fewer than 8 bytes
  FrameHeader,  // "kare başlığı eksik"
  FrameBody,    // "kare gövdesi eksik"
  TilesHeader,  // "kutucuk başlığı eksik"
  TileHeader,   // "kutucuk eksik": fewer bytes than a tile's header
  TileBody,     // "kutucuk gövdesi eksik"
  UnknownTag,   // "bilinmeyen kare"
};

std::string_view frame_packet_error_text(FramePacketError error);

// Reads a frame or tile message, checking every length against the bytes
// present.
[[nodiscard]] std::expected<FramePacket, FramePacketError> parse_frame_packet(
    std::span<const std::uint8_t> message);

}  // namespace ty::screen_capture
