/*
 * Gives the command bodies one signature and shared ways to answer. A body receives the call and
 * the application state, and settles the call through resolve_record, resolve_null or reject, or
 * through the call's own methods when it already holds the text. The command table stores these
 * functions as plain Command pointers, so a body whose parameters differ will not compile there. A
 * new command needs its declaration here, its body, and an entry in the table.
 */
#pragma once
// Shared pieces of the command bodies.
#include <string_view>

#include "ty/desktop/app/app_state.hpp"
#include "ty/desktop/app/records.hpp"
#include "ty/webview/invoke.hpp"

namespace ty::desktop::app::commands {

using webview::Invoke;
using Command = void (*)(Invoke&, AppState&);

// The role texts and the answer of a body this build does not carry.
inline constexpr std::string_view kRoleClosed = "Bu izin oturumda kapalı.";
// session_commands.cpp holds the same wording in kOperationFailed, so a change here does not reach
// the replies made there.
inline constexpr std::string_view kNotAvailable = "İşlem şu an tamamlanamadı.";

// Works for a type that to_json_text accepts, lists of views included; resolve_json is given
// finished JSON text, not a value to encode.
template <class Record>
void resolve_record(Invoke& call, const Record& record) {
  call.resolve_json(to_json_text(record));
}

// For commands with nothing to report: the page gets the JSON value null, not a string.
inline void resolve_null(Invoke& call) {
  call.resolve_json("null");
}

// Copies the text, so a literal or a view will do. Being void, it can end a body as "return
// reject(...)".
inline void reject(Invoke& call, std::string_view text) {
  call.reject(std::string(text));
}

// Information.
void ping_backend(Invoke&, AppState&);
void get_app_info(Invoke&, AppState&);
void get_runtime_status(Invoke&, AppState&);
void get_perf_snapshot(Invoke&, AppState&);
void get_elevation_status(Invoke&, AppState&);
void get_branding(Invoke&, AppState&);
// Windows and elevation.
void restart_as_admin(Invoke&, AppState&);
void show_chat_window(Invoke&, AppState&);
void hide_chat_window(Invoke&, AppState&);
// Updates.
void check_for_updates(Invoke&, AppState&);
void download_and_verify_update(Invoke&, AppState&);
void apply_verified_update(Invoke&, AppState&);
// The client's connection.
void get_client_status(Invoke&, AppState&);
void accept_connection(Invoke&, AppState&);
void update_connection_permissions(Invoke&, AppState&);
void reject_connection(Invoke&, AppState&);
void disconnect_connection(Invoke&, AppState&);
void inject_test_connection_request(Invoke&, AppState&);
void get_directory_status(Invoke&, AppState&);
// The viewer's connection and session.
void get_viewer_state(Invoke&, AppState&);
void connect_to_device(Invoke&, AppState&);
void save_operator_profile(Invoke&, AppState&);
void toggle_favorite(Invoke&, AppState&);
void remove_viewer_entry(Invoke&, AppState&);
void set_capture_settings(Invoke&, AppState&);
void send_mouse_event(Invoke&, AppState&);
void send_keyboard_event(Invoke&, AppState&);
void disconnect_viewer_session(Invoke&, AppState&);
// Files, chat and clipboard.
void list_file_transfers(Invoke&, AppState&);
void start_file_send(Invoke&, AppState&);
void accept_file_transfer(Invoke&, AppState&);
void reject_file_transfer(Invoke&, AppState&);
void cancel_file_transfer(Invoke&, AppState&);
void list_local_dir(Invoke&, AppState&);
void list_remote_dir(Invoke&, AppState&);
void upload_files(Invoke&, AppState&);
void download_files(Invoke&, AppState&);
void push_clipboard_text(Invoke&, AppState&);
void request_remote_clipboard(Invoke&, AppState&);
void list_chat_messages(Invoke&, AppState&);
void send_chat_message(Invoke&, AppState&);
void send_chat_signal(Invoke&, AppState&);

}  // namespace ty::desktop::app::commands
