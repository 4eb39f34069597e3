#pragma once
// Chat between the two ends of a session: sending a message, handling the
// peer's messages and typing signals, and listing the history.
//
// Lock order: the caller of send_chat holds the session channel's lock; the
// history lock is taken inside it and never held while sending, emitting an
// event or opening the window. The handlers run on the stream thread without
// the channel lock.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "ty/core/time.hpp"
#include "ty/desktop/chat/chat_history.hpp"
#include "ty/desktop/chat/chat_view.hpp"
#include "ty/desktop/chat/session_ports.hpp"

namespace ty::desktop {

struct ChatHooks {
  EmitUiEvent emit;
  // Brings up the chat window (the application layer's; it does nothing in
  // the viewer role). Called only for a message or an open signal that
  // arrives while chat is permitted.
  std::function<void()> open_chat_on_activity;
  // Unix milliseconds, 0 before 1970.
  std::function<core::u128()> clock = core::unix_millis_u128;
};

enum class ChatSendError : std::uint8_t { NotPermitted, InvalidMessage, NotSent };

// "Sohbet izni yok.", "Geçersiz sohbet mesajı.", "Sohbet mesajı gönderilemedi."
std::string_view chat_send_error_text(ChatSendError error);

// Builds a message from `text` (sender "viewer" when `own_role` is "viewer",
// else "client"), sends it, then stores it and emits "chat-message" with the
// "sent" view, which it returns. Nothing is stored or emitted when it was not
// sent.
std::expected<ChatMessageView, ChatSendError> send_chat(
    const ChatHooks& hooks, const SendSessionMessage& send, std::string_view session_id,
    ChatHistory& history, std::string_view own_role, bool chat_permitted, std::string_view text);

// A peer's "RCH1" frame (anything else is ignored): emits "failed" for an
// unreadable frame, "denied" while chat is not permitted; otherwise stores
// the message, emits "received" and "chat-typing" false, and brings up the
// chat window.
void handle_chat_frame(const ChatHooks& hooks, ChatHistory& history, bool chat_permitted,
                       std::span<const std::uint8_t> frame);

// True when the bytes are a chat signal, whether or not anything was done
// with it; while chat is permitted a typing or idle signal emits
// "chat-typing" and an open signal brings up the chat window.
bool handle_chat_signal(const ChatHooks& hooks, bool chat_permitted,
                        std::span<const std::uint8_t> frame);

// The stream thread's share of chat in its dispatch by tag: a signal first,
// then an "RCH1" frame. True when the message was chat's.
bool dispatch_chat_message(const ChatHooks& hooks, ChatHistory& history, bool chat_permitted,
                           std::span<const std::uint8_t> message);

// The history as "stored" views, oldest first; empty when the lock is poisoned.
std::vector<ChatMessageView> list_chat_messages(ChatHistory& history);

}  // namespace ty::desktop
