#pragma once
// Each end's chat history: the messages of the current session, oldest first,
// at most 100, no two with the same message id. Shared by the commands and the
// session's stream thread; the lock is held only to add, copy or empty.
#include <cstddef>
#include <deque>

#include "ty/core/guarded_mutex.hpp"
#include "ty/protocol/chat/chat_message.hpp"

namespace ty::desktop {

inline constexpr std::size_t kChatHistoryMaxEntries = 100;

using ChatRecords = std::deque<protocol::ChatMessage>;
using ChatHistory = core::GuardedMutex<ChatRecords>;

// Appends `message` unless an entry with the same id exists (the earlier one
// stays as it was), then drops the oldest entries beyond 100.
void push_chat_history(ChatRecords& records, protocol::ChatMessage message);

void clear_chat_records(ChatRecords& records);

// Empties the history; a poisoned lock leaves it as it is.
void clear_chat_history(ChatHistory& history);

}  // namespace ty::desktop
