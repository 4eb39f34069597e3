#pragma once
// The "RCH1" chat frame: the tag, then the ChatMessage as compact JSON
// {"messageId":..,"sessionId":..,"sender":..,"text":..,"timestampUnixMs":N}
// with nothing after it; the frame ends where the session message ends.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ty/protocol/chat/chat_message.hpp"

namespace ty::protocol {

inline constexpr std::string_view kChatFrameTag = "RCH1";

enum class ChatFrameErrorKind : std::uint8_t {
  NotChatFrame,  // shorter than five bytes or another tag
  Unreadable,    // the JSON is not a readable ChatMessage
  EmptyText,     // nothing left of the text after sanitising
  MissingId,     // messageId or sessionId empty or only white space
};

struct ChatFrameError {
  ChatFrameErrorKind kind;
  std::string detail;  // the JSON reader's message for Unreadable

  // "sohbet çerçevesi değil", the reader's message, "boş mesaj", "eksik kimlik".
  std::string text() const;
};

std::vector<std::uint8_t> encode_chat_frame(const ChatMessage& message);

// Reads a frame from the peer. Unknown keys are skipped; every defined key is
// required, once; `sender` is exactly "client" or "viewer"; the timestamp is
// a plain unsigned JSON integer that fits 128 bits. The text comes back
// sanitised; both ids exactly as received.
[[nodiscard]] std::expected<ChatMessage, ChatFrameError> decode_chat_frame(
    std::span<const std::uint8_t> frame);

}  // namespace ty::protocol
