// File, chat and clipboard commands. Transfers, chat messages and clipboard
// sharing run inside a session, which this build does not open: the lists
// show the store and the history and local folders can be listed; the other
// commands answer that the operation cannot be completed once their arguments
// and role are checked.
#include "command_support.hpp"
#include "ty/desktop/app/arg_readers.hpp"
#include "ty/desktop/chat/chat.hpp"
#include "ty/desktop/files/dir_listing.hpp"
#include "ty/desktop/files/file_error.hpp"

namespace ty::desktop::app::commands {

namespace {

void unavailable(Invoke& call) {
  reject(call, kNotAvailable);
}

}  // namespace

void list_file_transfers(Invoke& call, AppState& state) {
  if (!state.transfers) return resolve_record(call, std::vector<FileTransferView>{});
  auto views = state.transfers->list_transfers();
  if (!views) return call.reject(files::file_error_text(views.error()));
  resolve_record(call, *views);
}

void start_file_send(Invoke& call, AppState&) {
  unavailable(call);
}

void accept_file_transfer(Invoke& call, AppState&) {
  auto id = call.arg<std::string>("transferId");
  if (!id) return call.reject(id.error());
  unavailable(call);
}

void reject_file_transfer(Invoke& call, AppState&) {
  auto id = call.arg<std::string>("transferId");
  if (!id) return call.reject(id.error());
  unavailable(call);
}

void cancel_file_transfer(Invoke& call, AppState&) {
  auto id = call.arg<std::string>("transferId");
  if (!id) return call.reject(id.error());
  unavailable(call);
}

void list_local_dir(Invoke& call, AppState&) {
  auto path = call.arg<std::string>("path");
  if (!path) return call.reject(path.error());
  resolve_record(call, files::read_local_dir(*path, files::current_root_sources()));
}

void list_remote_dir(Invoke& call, AppState& state) {
  auto path = call.arg<std::string>("path");
  if (!path) return call.reject(path.error());
  if (!state.is_viewer()) return reject(call, kRoleClosed);
  unavailable(call);
}

void upload_files(Invoke& call, AppState& state) {
  auto paths = call.arg_with("paths", read_text_list);
  if (!paths) return call.reject(paths.error());
  auto remote_dir = call.arg<std::string>("remoteDir");
  if (!remote_dir) return call.reject(remote_dir.error());
  if (!state.is_viewer()) return reject(call, kRoleClosed);
  unavailable(call);
}

void download_files(Invoke& call, AppState& state) {
  auto remote_paths = call.arg_with("remotePaths", read_text_list);
  if (!remote_paths) return call.reject(remote_paths.error());
  auto local_dir = call.arg<std::string>("localDir");
  if (!local_dir) return call.reject(local_dir.error());
  if (!state.is_viewer()) return reject(call, kRoleClosed);
  unavailable(call);
}

void push_clipboard_text(Invoke& call, AppState&) {
  unavailable(call);
}

void request_remote_clipboard(Invoke& call, AppState&) {
  unavailable(call);
}

void list_chat_messages(Invoke& call, AppState& state) {
  resolve_record(call, desktop::list_chat_messages(*state.chat));
}

void send_chat_message(Invoke& call, AppState&) {
  auto text = call.arg<std::string>("text");
  if (!text) return call.reject(text.error());
  unavailable(call);
}

void send_chat_signal(Invoke& call, AppState&) {
  auto kind = call.arg<std::string>("kind");
  if (!kind) return call.reject(kind.error());
  unavailable(call);
}

}  // namespace ty::desktop::app::commands
