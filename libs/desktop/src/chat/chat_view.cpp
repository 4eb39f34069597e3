/*
 * Flattens a protocol message into the record shown by the interface, turning the sender into its
 * name and adding a status and optional error.
 */
#include "ty/desktop/chat/chat_view.hpp"

#include <utility>

namespace ty::desktop {

ChatMessageView chat_message_view(const protocol::ChatMessage& message, std::string_view status,
                                  std::optional<std::string> error) {
  return {message.message_id,
          message.session_id,
          std::string(protocol::chat_sender_name(message.sender)),
          message.text,
          message.timestamp_unix_ms,
          std::string(status),
          std::move(error)};
}

}  // namespace ty::desktop
