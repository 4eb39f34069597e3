/*
 * Routes one session message to the clipboard, chat or file code and turns what that code produces
 * into app events. The tests run in a fixed order and the first match ends the search, so a false
 * result leaves the message to the caller. The hooks capture the app by reference, so it has to
 * outlive them. The file tick and the file row share one emitter for their effects.
 */
#include "session_rows.hpp"

#include "ty/core/logging/log.hpp"
#include "ty/desktop/chat/chat.hpp"
#include "ty/desktop/clipboard/clipboard_sharing.hpp"
#include "ty/protocol/files/rft1_frame.hpp"

namespace ty::desktop::stream {

namespace {

bool has_tag(std::span<const std::uint8_t> message, std::string_view tag) {
  return message.size() >= 4 &&
         std::string_view(reinterpret_cast<const char*>(message.data()), 4) == tag;
}

ChatHooks chat_hooks(StreamApp& app) {
  ChatHooks hooks;
  hooks.emit = [&app](std::string_view event, std::string payload) {
    app.emit(event, std::move(payload));
  };
  hooks.open_chat_on_activity = [&app] { app.open_chat_on_activity(); };
  return hooks;
}

}  // namespace

bool dispatch_session_row(const SessionRows& rows, std::span<const std::uint8_t> message,
                          bool files_on, bool clipboard_on, bool chat_on) {
  if (has_tag(message, "RCB1")) {
    ClipboardHooks hooks;
    hooks.emit = [&app = rows.app](std::string_view event, std::string payload) {
      app.emit(event, std::move(payload));
    };
    hooks.clipboard = rows.app.clipboard();
    on_clipboard_frame(
        hooks,
        [&app = rows.app](const std::function<void(const SendSessionMessage&)>& work) {
          return app.with_session_channel(work);
        },
        clipboard_on, message);
    return true;
  }
  const ChatHooks hooks = chat_hooks(rows.app);
  if (handle_chat_signal(hooks, chat_on, message)) return true;
  if (has_tag(message, "RCH1")) {
    // A chat message with no history to go to still counts as handled, so the caller doesn't try
    // it as a frame.
    if (rows.chat != nullptr) handle_chat_frame(hooks, *rows.chat, chat_on, message);
    return true;
  }
  if (protocol::files::rft1_frame_kind(message) != protocol::files::Rft1Kind::Other) {
    if (rows.transfers != nullptr) {
      emit_file_effects(rows.app,
                        rows.transfers->dispatch_file_frame(message, files_on, rows.channel));
    }
    return true;
  }
  return false;
}

bool tick_file_transfers(const SessionRows& rows, bool files_on) {
  if (rows.transfers == nullptr) return false;
  const files::FileEffects effects = rows.transfers->tick(rows.channel, files_on);
  emit_file_effects(rows.app, effects);
  // ViewerStream keeps this as files_busy_, and while it is true pause() skips its extra wait for
  // the next frame.
  return !effects.views.empty() || !effects.notices.empty();
}

void emit_file_effects(StreamApp& app, const files::FileEffects& effects) {
  files::emit_file_effects(
      [&app](std::string_view event, const std::string& payload) { app.emit(event, payload); },
      effects);
}

void DropNotes::note(std::string_view kind, std::string_view detail) {
  // Only the first detail of a kind is logged; later ones are dropped even when their text
  // differs.
  if (seen_.contains(kind)) return;
  seen_.emplace(kind);
  core::log_debug(kStreamLogTarget, "peer message dropped", {{"kind", kind}, {"error", detail}});
}

}  // namespace ty::desktop::stream
