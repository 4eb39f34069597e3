#pragma once
// One chat message: the same record travels in an "RCH1" frame and sits in
// each end's chat history.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ty/core/time.hpp"

namespace ty::protocol {

inline constexpr std::size_t kChatTextMaxChars = 2000;
inline constexpr std::size_t kChatSessionIdMaxBytes = 64;

enum class ChatSender : std::uint8_t { Client, Viewer };

// "client" or "viewer".
std::string_view chat_sender_name(ChatSender sender);
// The exact, case-sensitive name; nothing for any other text.
[[nodiscard]] std::optional<ChatSender> chat_sender_from_name(std::string_view name);

// The text of a message, or nothing when it is refused: U+0000 removed,
// Unicode white space trimmed at both ends, refused when nothing is left or
// when it is not valid UTF-8, then cut to its first 2,000 characters (white
// space left at the cut stays).
[[nodiscard]] std::optional<std::string> sanitize_chat_text(std::string_view text);

// A new random version-4 UUID in lower-case hyphenated form.
std::string new_message_id();

struct ChatMessage {
  std::string message_id;
  std::string session_id;
  ChatSender sender = ChatSender::Client;
  std::string text;
  core::u128 timestamp_unix_ms = 0;

  // A new message with a fresh id. Nothing when the text is refused by
  // sanitize_chat_text or the trimmed session id is empty or longer than 64
  // bytes.
  [[nodiscard]] static std::optional<ChatMessage> create(std::string_view text,
                                                         std::string_view session_id,
                                                         ChatSender sender, core::u128 now_unix_ms);

  bool operator==(const ChatMessage&) const = default;
};

}  // namespace ty::protocol
