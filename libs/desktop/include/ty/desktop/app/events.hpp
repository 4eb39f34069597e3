#pragma once
// The events the back end sends to every window, each with one payload.
#include <string_view>

#include "ty/desktop/app/records.hpp"
#include "ty/webview/app.hpp"

namespace ty::desktop::app::events {

inline constexpr std::string_view kClientStatus = "client-status";        // ClientStatus
inline constexpr std::string_view kViewerStatus = "viewer-status";        // the viewer's view
inline constexpr std::string_view kDirectoryStatus = "directory-status";  // DirectoryStatus
inline constexpr std::string_view kSessionEnded = "session-ended";        // SessionEnded
inline constexpr std::string_view kFileTransfer = "file-transfer";        // FileTransferView
inline constexpr std::string_view kRemoteBrowse = "remote-browse";        // a JSON string
inline constexpr std::string_view kRemoteDir = "remote-dir";              // a folder listing
inline constexpr std::string_view kChatMessage = "chat-message";          // ChatMessageView
inline constexpr std::string_view kChatTyping = "chat-typing";            // ChatTyping
inline constexpr std::string_view kClipboardShare = "clipboard-share";    // ClipboardShare
inline constexpr std::string_view kScreenFrame = "screen-frame";          // ScreenFrame
inline constexpr std::string_view kRemoteMonitors = "remote-monitors";    // MonitorListMessage

// Writes the record's JSON and hands it to every window.
template <class Record>
void emit(const webview::App& app, std::string_view event, const Record& record) {
  app.emit_json(event, to_json_text(record));
}

}  // namespace ty::desktop::app::events
