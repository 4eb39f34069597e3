#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks): the form
// in which the viewer hands each picture's JPEG to the interface.
#include <cstdint>
#include <span>
#include <string>

namespace ty::desktop::stream {

// 4 × ceil(n / 3) characters; empty for an empty input.
std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace ty::desktop::stream
