#pragma once
// What the user interface gets about chat: ChatMessageView (the result of
// sending, the items of the history list and the payload of "chat-message")
// and ChatTyping (the payload of "chat-typing"), whose JSON forms live with
// the other interface records.
#include <optional>
#include <string>
#include <string_view>

#include "ty/desktop/app/records.hpp"
#include "ty/protocol/chat/chat_message.hpp"

namespace ty::desktop {

using app::ChatMessageView;
using app::ChatTyping;

inline constexpr std::string_view kChatMessageEvent = "chat-message";
inline constexpr std::string_view kChatTypingEvent = "chat-typing";

namespace chat_status {
inline constexpr std::string_view kSent = "sent";
inline constexpr std::string_view kReceived = "received";
inline constexpr std::string_view kStored = "stored";
inline constexpr std::string_view kDenied = "denied";
inline constexpr std::string_view kFailed = "failed";
}  // namespace chat_status

// The view of a message: its four texts and time, the sender spelled
// "client" or "viewer", the status and the error (none: null).
ChatMessageView chat_message_view(const protocol::ChatMessage& message, std::string_view status,
                                  std::optional<std::string> error = std::nullopt);

}  // namespace ty::desktop
