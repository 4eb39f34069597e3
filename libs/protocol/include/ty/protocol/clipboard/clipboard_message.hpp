#pragma once
// The "RCB1" clipboard frame: the tag, then compact JSON with "type" first:
// {"type":"request"} (22 bytes in all), or {"type":"push","text":T} carrying
// at most 64,000 characters of clipboard text.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ty::protocol {

inline constexpr std::string_view kClipboardFrameTag = "RCB1";
inline constexpr std::size_t kClipboardTextMaxChars = 64000;

enum class ClipboardError : std::uint8_t {
  Unavailable,   // the system clipboard could not be read or written
  TooLong,       // more than 64,000 characters
  InvalidFrame,  // not a readable "RCB1" message
};

// "pano erişilemedi", "metin çok uzun", "geçersiz pano çerçevesi".
std::string_view clipboard_error_text(ClipboardError error);

struct ClipboardPush {
  std::string text;
  bool operator==(const ClipboardPush&) const = default;
};
struct ClipboardRequest {
  bool operator==(const ClipboardRequest&) const = default;
};
using ClipboardMessage = std::variant<ClipboardPush, ClipboardRequest>;

// TooLong for more than 64,000 characters (counted before anything is
// removed), otherwise the text without its U+0000 characters. Nothing else
// changes; an empty text is allowed.
[[nodiscard]] std::expected<std::string, ClipboardError> sanitize_clipboard_text(
    std::string_view text);

// A push's text is sanitised first (TooLong comes back as is).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ClipboardError> encode_clipboard_frame(
    const ClipboardMessage& message);

// InvalidFrame for anything but a readable frame ("type" exactly "push" or
// "request" anywhere in the object, a push's "text" a string, other keys
// skipped, no key twice); TooLong for a pushed text over the limit.
[[nodiscard]] std::expected<ClipboardMessage, ClipboardError> decode_clipboard_frame(
    std::span<const std::uint8_t> frame);

}  // namespace ty::protocol
