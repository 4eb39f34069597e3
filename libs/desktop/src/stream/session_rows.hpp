#pragma once
// The rows of the dispatch by tag that both stream threads share: clipboard,
// chat signals, chat messages and file frames, each behind its switch, and
// the file-transfer tick. Also the once-per-kind note of dropped messages.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ty/desktop/chat/chat_history.hpp"
#include "ty/desktop/files/transfer_store.hpp"
#include "ty/desktop/stream/drop_notes.hpp"
#include "ty/desktop/stream/stream_ports.hpp"

namespace ty::desktop::stream {

inline constexpr std::string_view kStreamLogTarget = "ty_desktop::stream";

// What the shared rows need; the pointers may be null (the row then drops).
struct SessionRows {
  StreamApp& app;
  StreamChannel& channel;
  files::FileTransfers* transfers = nullptr;
  ChatHistory* chat = nullptr;
};

// Runs the first of the clipboard, chat-signal, chat and file rows that
// matches; false when none does.
bool dispatch_session_row(const SessionRows& rows, std::span<const std::uint8_t> message,
                          bool files_on, bool clipboard_on, bool chat_on);

// One round of the file-transfer pump, its views and notices emitted; true
// when the round had anything to report (chunks sent, a transfer ended).
bool tick_file_transfers(const SessionRows& rows, bool files_on);

// Emits a file step's views ("file-transfer"), then its notices
// ("remote-browse", "remote-dir").
void emit_file_effects(StreamApp& app, const files::FileEffects& effects);

}  // namespace ty::desktop::stream
