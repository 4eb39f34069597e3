/*
 * Maps a command name from the page to its body and hands the call to one of two runners held by
 * the application state. invoke_handler looks the name up, takes a shared hold on the state, and
 * queues a job that owns the call. Commands on the same lane run one after another in the order
 * they were submitted; between the lanes there is no order.
 */
#include "ty/desktop/app/command_table.hpp"

#include <algorithm>
#include <array>

#include "command_support.hpp"

namespace ty::desktop::app {

namespace {

// Commands on the slow lane may wait on a server for minutes.
enum class Lane { Ordered, Slow };

// The lane defaults to Ordered, so an entry names it only when it belongs on the slow runner.
struct Entry {
  std::string_view name;
  commands::Command run;
  Lane lane = Lane::Ordered;
};

using namespace commands;

// The count is written by hand. Too many entries fail to compile, but too few leave trailing
// entries with an empty name and a null function, so change the number with the list.
constexpr std::array<Entry, 42> kCommands{{
    {"ping_backend", ping_backend},
    {"get_app_info", get_app_info},
    {"get_runtime_status", get_runtime_status},
    {"get_perf_snapshot", get_perf_snapshot},
    {"get_client_status", get_client_status},
    {"accept_connection", accept_connection},
    {"update_connection_permissions", update_connection_permissions},
    {"reject_connection", reject_connection},
    {"disconnect_connection", disconnect_connection},
    {"restart_as_admin", restart_as_admin},
    {"get_elevation_status", get_elevation_status},
    {"show_chat_window", show_chat_window},
    {"hide_chat_window", hide_chat_window},
    {"check_for_updates", check_for_updates, Lane::Slow},
    {"download_and_verify_update", download_and_verify_update, Lane::Slow},
    {"apply_verified_update", apply_verified_update, Lane::Slow},
    {"get_branding", get_branding},
    {"inject_test_connection_request", inject_test_connection_request},
    {"get_viewer_state", get_viewer_state},
    {"connect_to_device", connect_to_device},
    {"save_operator_profile", save_operator_profile},
    {"toggle_favorite", toggle_favorite},
    {"remove_viewer_entry", remove_viewer_entry},
    {"get_directory_status", get_directory_status},
    {"set_capture_settings", set_capture_settings},
    {"send_mouse_event", send_mouse_event},
    {"send_keyboard_event", send_keyboard_event},
    {"disconnect_viewer_session", disconnect_viewer_session},
    {"list_file_transfers", list_file_transfers},
    {"start_file_send", start_file_send},
    {"accept_file_transfer", accept_file_transfer},
    {"reject_file_transfer", reject_file_transfer},
    {"cancel_file_transfer", cancel_file_transfer},
    {"list_local_dir", list_local_dir},
    {"list_remote_dir", list_remote_dir},
    {"upload_files", upload_files},
    {"download_files", download_files},
    {"push_clipboard_text", push_clipboard_text},
    {"request_remote_clipboard", request_remote_clipboard},
    {"list_chat_messages", list_chat_messages},
    {"send_chat_message", send_chat_message},
    {"send_chat_signal", send_chat_signal},
}};

// Copied from kCommands at compile time, in the same order. If only kCommands grows, the loop runs
// past the end of names, which a constant expression turns into a compile error.
constexpr std::array<std::string_view, 42> kNames = [] {
  std::array<std::string_view, 42> names{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

// Exact, case-sensitive match; with a duplicate name the first entry would win.
const Entry* find_command(std::string_view name) {
  const auto* found = std::find_if(kCommands.begin(), kCommands.end(),
                                   [name](const Entry& entry) { return entry.name == name; });
  return found == kCommands.end() ? nullptr : found;
}

}  // namespace

// The span points at static storage, so callers may keep it.
std::span<const std::string_view> command_names() {
  return kNames;
}

// False means the name is unknown and the call is left unanswered and unmoved for the caller to
// deal with.
bool invoke_handler(webview::Invoke& call) {
  const Entry* entry = find_command(call.command());
  if (entry == nullptr) return false;
  auto state = call.state<AppState>();
  if (!state) {
    call.reject(state.error());
    return true;
  }
  // Both the runner and app_state below are references into this object, so they are taken before
  // the pointer is moved into the job.
  std::shared_ptr<AppState> shared = std::move(*state);
  CommandRunner& runner = entry->lane == Lane::Slow ? shared->slow_commands : shared->commands;
  // The call moves onto the command thread. The state lives as long as the
  // job; the runner lets go of it off the command thread.
  AppState& app_state = *shared;
  // A stopped runner drops the job; its responder then gives the bridge's
  // no-answer text.
  (void)runner.submit(
      [call = std::move(call), run = entry->run, &app_state]() mutable { run(call, app_state); },
      std::move(shared));
  // True says only that the name was recognised; the result reaches the page later, through the
  // call itself.
  return true;
}

}  // namespace ty::desktop::app
