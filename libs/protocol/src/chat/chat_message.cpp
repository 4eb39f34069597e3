/*
 * Builds outgoing chat messages and holds the text rules that the frame decoder applies too.
 * ChatMessage::create cleans the text, trims and checks the session id, and only then draws a new
 * message id; the time comes from the caller.
 */
#include "ty/protocol/chat/chat_message.hpp"

#include <array>
#include <cstdint>
#include <random>

#include "ty/core/text.hpp"
#include "ty/protocol/chat/text_chars.hpp"

namespace ty::protocol {

std::string_view chat_sender_name(ChatSender sender) {
  return sender == ChatSender::Viewer ? "viewer" : "client";
}

std::optional<ChatSender> chat_sender_from_name(std::string_view name) {
  if (name == "client") return ChatSender::Client;
  if (name == "viewer") return ChatSender::Viewer;
  return std::nullopt;
}

// NULs go first, so that white space behind them is still trimmed: a NUL, two spaces and "hi" give
// "hi". The cut comes last and counts characters, not bytes, so it never splits one.
std::optional<std::string> sanitize_chat_text(std::string_view text) {
  const std::string without_nul = remove_nul_chars(text);
  if (!core::is_valid_utf8(without_nul)) return std::nullopt;
  const std::string_view trimmed = core::trim_white_space(without_nul);
  if (trimmed.empty()) return std::nullopt;
  return std::string(first_chars(trimmed, kChatTextMaxChars));
}

std::string new_message_id() {
  // Message ids only need to be unique, not secret; random_device reads the
  // operating system's random source.
  std::random_device source;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t word = source();
    // Each 32-bit draw fills four bytes, lowest first, so four draws make the id.
    for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant

  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kHex[bytes[i] >> 4]);
    id.push_back(kHex[bytes[i] & 0x0F]);
  }
  return id;
}

std::optional<ChatMessage> ChatMessage::create(std::string_view text, std::string_view session_id,
                                               ChatSender sender, core::u128 now_unix_ms) {
  auto clean = sanitize_chat_text(text);
  if (!clean) return std::nullopt;
  const std::string_view trimmed_session = core::trim_white_space(session_id);
  // The limit is in bytes after trimming. An overlong session id is refused, not cut as the text
  // is.
  if (trimmed_session.empty() || trimmed_session.size() > kChatSessionIdMaxBytes) {
    return std::nullopt;
  }
  return ChatMessage{new_message_id(), std::string(trimmed_session), sender, std::move(*clean),
                     now_unix_ms};
}

}  // namespace ty::protocol
