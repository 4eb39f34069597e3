/*
 * Sends and receives session chat, keeps accepted messages in a shared history and reports each
 * outcome to the interface through hooks. Outgoing text is built into a message, framed, sent,
 * stored and then shown. Incoming bytes enter through dispatch_chat_message, which tries the small
 * signals (typing, idle, open) first and chat frames second. The history is reached only through
 * its lock, and the emit and window hooks may be left unset.
 */
#include "ty/desktop/chat/chat.hpp"

#include "ty/protocol/chat/chat_frame.hpp"
#include "ty/protocol/chat/chat_signal.hpp"

namespace ty::desktop {
namespace {

constexpr std::string_view kNotPermitted = "Sohbet izni yok.";
constexpr std::string_view kInvalidMessage = "Geçersiz sohbet mesajı.";

void emit_view(const ChatHooks& hooks, const ChatMessageView& view) {
  if (hooks.emit) hooks.emit(kChatMessageEvent, app::to_json_text(view));
}

void emit_typing(const ChatHooks& hooks, bool active) {
  if (hooks.emit) hooks.emit(kChatTypingEvent, app::to_json_text(ChatTyping{active}));
}

void open_window(const ChatHooks& hooks) {
  if (hooks.open_chat_on_activity) hooks.open_chat_on_activity();
}

bool starts_with_tag(std::span<const std::uint8_t> bytes, std::string_view tag) {
  return bytes.size() >= tag.size() &&
         std::string_view(reinterpret_cast<const char*>(bytes.data()), tag.size()) == tag;
}

}  // namespace

std::string_view chat_send_error_text(ChatSendError error) {
  switch (error) {
    case ChatSendError::NotPermitted:
      return kNotPermitted;
    case ChatSendError::InvalidMessage:
      return kInvalidMessage;
    case ChatSendError::NotSent:
      return "Sohbet mesajı gönderilemedi.";
  }
  return kInvalidMessage;
}

// The order matters: a message reaches the history and the interface only after the send
// succeeded, so a failed send leaves no trace in either. If the history cannot be locked, the
// message is still shown but not stored.
std::expected<ChatMessageView, ChatSendError> send_chat(
    const ChatHooks& hooks, const SendSessionMessage& send, std::string_view session_id,
    ChatHistory& history, std::string_view own_role, bool chat_permitted, std::string_view text) {
  if (!chat_permitted) return std::unexpected(ChatSendError::NotPermitted);
  const core::u128 now = hooks.clock ? hooks.clock() : core::unix_millis_u128();
  // Any role other than "viewer" counts as the client.
  const auto sender =
      own_role == "viewer" ? protocol::ChatSender::Viewer : protocol::ChatSender::Client;
  auto message = protocol::ChatMessage::create(text, session_id, sender, now);
  if (!message) return std::unexpected(ChatSendError::InvalidMessage);

  const auto frame = protocol::encode_chat_frame(*message);
  if (!send || !send(frame)) return std::unexpected(ChatSendError::NotSent);

  if (auto guard = history.lock()) push_chat_history(**guard, *message);
  auto view = chat_message_view(*message, chat_status::kSent);
  emit_view(hooks, view);
  return view;
}

void handle_chat_frame(const ChatHooks& hooks, ChatHistory& history, bool chat_permitted,
                       std::span<const std::uint8_t> frame) {
  if (!starts_with_tag(frame, protocol::kChatFrameTag)) return;
  auto message = protocol::decode_chat_frame(frame);
  if (!message) {
    // The decoder's own reason stays here; the interface gets one sentence.
    emit_view(
        hooks,
        ChatMessageView{
            {}, {}, {}, {}, 0, std::string(chat_status::kFailed), std::string(kInvalidMessage)});
    return;
  }
  if (!chat_permitted) {
    auto view = chat_message_view(*message, chat_status::kDenied, std::string(kNotPermitted));
    // The interface learns that a message was denied, but its text is removed first and it is not
    // stored.
    view.text.clear();
    emit_view(hooks, view);
    return;
  }
  // The view is built first because the next line moves the message into the history.
  auto view = chat_message_view(*message, chat_status::kReceived);
  if (auto guard = history.lock()) push_chat_history(**guard, std::move(*message));
  emit_view(hooks, view);
  // An arrived message ends the sender's typing indicator without waiting for an Idle signal.
  emit_typing(hooks, false);
  open_window(hooks);
}

// The result says whether the frame was a signal, not whether it had an effect: without permission
// a signal is swallowed and still returns true, so dispatch stops there.
bool handle_chat_signal(const ChatHooks& hooks, bool chat_permitted,
                        std::span<const std::uint8_t> frame) {
  const auto kind = protocol::decode_chat_signal(frame);
  if (!kind) return false;
  if (!chat_permitted) return true;
  switch (*kind) {
    case protocol::ChatSignal::Typing:
      emit_typing(hooks, true);
      break;
    case protocol::ChatSignal::Idle:
      emit_typing(hooks, false);
      break;
    case protocol::ChatSignal::Open:
      open_window(hooks);
      break;
  }
  return true;
}

// Returns false only for bytes that are neither a signal nor tagged as a chat frame. A tagged
// frame that is malformed or denied still counts as handled.
bool dispatch_chat_message(const ChatHooks& hooks, ChatHistory& history, bool chat_permitted,
                           std::span<const std::uint8_t> message) {
  if (handle_chat_signal(hooks, chat_permitted, message)) return true;
  if (!starts_with_tag(message, protocol::kChatFrameTag)) return false;
  handle_chat_frame(hooks, history, chat_permitted, message);
  return true;
}

// A history that cannot be locked gives an empty list, the same as one without messages.
std::vector<ChatMessageView> list_chat_messages(ChatHistory& history) {
  std::vector<ChatMessageView> views;
  auto guard = history.lock();
  if (!guard) return views;
  views.reserve((*guard)->size());
  for (const auto& entry : **guard) {
    views.push_back(chat_message_view(entry, chat_status::kStored));
  }
  return views;
}

}  // namespace ty::desktop
