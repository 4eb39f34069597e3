/*
 * Carries clipboard pushes and requests as a tag followed by a small JSON object whose "type"
 * tells them apart. Pushed text passes through sanitize_clipboard_text when encoded and again when
 * decoded, so both ends apply the same limit.
 */
#include "ty/protocol/clipboard/clipboard_message.hpp"

#include "ty/core/strict_json.hpp"
#include "ty/protocol/byte_reader.hpp"
#include "ty/protocol/byte_writer.hpp"
#include "ty/protocol/chat/text_chars.hpp"

namespace ty::protocol {

std::string_view clipboard_error_text(ClipboardError error) {
  switch (error) {
    case ClipboardError::Unavailable:
      return "pano erişilemedi";
    case ClipboardError::TooLong:
      return "metin çok uzun";
    case ClipboardError::InvalidFrame:
      return "geçersiz pano çerçevesi";
  }
  return "pano erişilemedi";
}

// The count runs before NULs are removed, so they use up the limit too. Text over it is refused,
// not shortened, and white space and empty text are kept, since clipboard content should arrive as
// it was copied.
std::expected<std::string, ClipboardError> sanitize_clipboard_text(std::string_view text) {
  if (count_chars(text) > kClipboardTextMaxChars) return std::unexpected(ClipboardError::TooLong);
  return remove_nul_chars(text);
}

std::expected<std::vector<std::uint8_t>, ClipboardError> encode_clipboard_frame(
    const ClipboardMessage& message) {
  std::string body;
  if (const auto* push = std::get_if<ClipboardPush>(&message)) {
    auto text = sanitize_clipboard_text(push->text);
    if (!text) return std::unexpected(text.error());
    // json_string adds the quotes and escapes, so the text cannot break out of the object.
    body = "{\"type\":\"push\",\"text\":" + json_string(*text) + "}";
  } else {
    body = "{\"type\":\"request\"}";
  }
  ByteWriter writer(kClipboardFrameTag.size() + body.size());
  writer.tag(kClipboardFrameTag).text(body);
  return std::move(writer).take();
}

std::expected<ClipboardMessage, ClipboardError> decode_clipboard_frame(
    std::span<const std::uint8_t> frame) {
  ByteReader reader(frame);
  // A tag with no body is refused here, before any JSON is parsed.
  if (frame.size() < kClipboardFrameTag.size() + 1 || !reader.tag(kClipboardFrameTag)) {
    return std::unexpected(ClipboardError::InvalidFrame);
  }
  const auto body = reader.rest();
  auto root =
      core::json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!root) return std::unexpected(ClipboardError::InvalidFrame);
  auto object = root->object();
  if (!object) return std::unexpected(ClipboardError::InvalidFrame);
  auto type = object->required<std::string>("type");
  if (!type) return std::unexpected(ClipboardError::InvalidFrame);

  // Returns before "text" is looked up, so a request needs no such member.
  if (*type == "request") return ClipboardRequest{};
  if (*type != "push") return std::unexpected(ClipboardError::InvalidFrame);
  auto text = object->required<std::string>("text");
  if (!text) return std::unexpected(ClipboardError::InvalidFrame);
  auto clean = sanitize_clipboard_text(*text);
  // Passes TooLong on, which keeps an oversized push distinct from a malformed frame.
  if (!clean) return std::unexpected(clean.error());
  return ClipboardPush{std::move(*clean)};
}

}  // namespace ty::protocol
