/*
 * Maintains the bounded chat history, oldest entry first, dropping from the front when it grows
 * past its limit.
 */
#include "ty/desktop/chat/chat_history.hpp"

#include <algorithm>
#include <utility>

namespace ty::desktop {

// A repeated message_id is ignored and the first copy kept. It takes no lock, so callers hold the
// history's guard.
void push_chat_history(ChatRecords& records, protocol::ChatMessage message) {
  const bool known = std::ranges::any_of(records, [&](const protocol::ChatMessage& entry) {
    return entry.message_id == message.message_id;
  });
  if (known) return;
  records.push_back(std::move(message));
  while (records.size() > kChatHistoryMaxEntries) records.pop_front();
}

void clear_chat_records(ChatRecords& records) {
  records.clear();
}

void clear_chat_history(ChatHistory& history) {
  if (auto guard = history.lock()) clear_chat_records(**guard);
}

}  // namespace ty::desktop
