#pragma once
// The record that carries one frame on a TCP stream: a big-endian 32-bit
// length followed by that many bytes (1 to kMaxCarrierRecord). The TCP relay
// (both its link and its server), the direct link and the direct link's hello
// all frame their bytes this way.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "ty/protocol/relay_frames.hpp"

namespace ty::protocol {

// The largest data frame payload plus 64.
inline constexpr std::size_t kMaxCarrierRecord = kMaxRelayPayload + 64;
inline constexpr std::size_t kCarrierHeaderSize = 4;

// The length prefix of a record whose frame is `length` bytes, for writing the frame
// from where it lies.
[[nodiscard]] std::array<std::uint8_t, kCarrierHeaderSize> carrier_header(std::uint32_t length);

// The record bytes of a frame (length prefix and frame); TooBig over the limit.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, FrameError> carrier_record(
    std::span<const std::uint8_t> frame);

// The body length a record header announces; nothing for 0 or above the limit.
[[nodiscard]] std::optional<std::uint32_t> carrier_record_length(
    std::span<const std::uint8_t, kCarrierHeaderSize> header);

}  // namespace ty::protocol
