// File, chat and clipboard commands. Each checks the role and the live
// permission, does its bookkeeping in the transfer store, the chat history or
// the clipboard, and sends the resulting message into the session. The
// sender is taken from the channel under its lock and used after the lock is
// released, so no network request waits on it; the transfer store is never
// held while the channel lock is taken.
#include "command_support.hpp"
#include "ty/desktop/app/arg_readers.hpp"
#include "ty/desktop/app/chat_window.hpp"
#include "ty/desktop/app/client_session.hpp"
#include "ty/desktop/app/events.hpp"
#include "ty/desktop/app/file_chooser.hpp"
#include "ty/desktop/chat/chat.hpp"
#include "ty/desktop/clipboard/clipboard_sharing.hpp"
#include "ty/desktop/files/dir_listing.hpp"
#include "ty/desktop/files/file_error.hpp"
#include "ty/desktop/files/transfer_store.hpp"
#include "ty/protocol/chat/chat_signal.hpp"

namespace ty::desktop::app::commands {

namespace {

using files::file_error_text;

constexpr std::string_view kNoFilesPermission = "Dosya transferi izni yok.";
constexpr std::string_view kChannelNotReady = "Şifreli kanal henüz hazır değil.";
constexpr std::string_view kOperationFailed = "İşlem şu an tamamlanamadı.";

// Poisoned gets the general failure text; whatever else went wrong is told as a channel that is
// not ready yet.
std::string_view channel_problem_text(ChannelProblem problem) {
  return problem == ChannelProblem::Poisoned ? kOperationFailed : kChannelNotReady;
}

// The sender of the viewer's file commands: a ready channel.
std::expected<SessionSender, ChannelProblem> viewer_sender(AppState& state) {
  // True asks for a channel that is ready. Answers to an existing transfer pass false instead.
  return session_sender(state, true);
}

void emit_views(Invoke& call, AppState& state, const std::vector<FileTransferView>& views) {
  for (const auto& view : views) emit_app_record(call.app(), state, events::kFileTransfer, view);
}

// Forgets a transfer whose first message did not go out; its cancel frame has
// nowhere to go.
void roll_back(AppState& state, std::string_view transfer_id) {
  if (state.transfers) (void)state.transfers->cancel_transfer(transfer_id);
}

// Built for the reply only and not entered in the store. The size is 0 even when the file's size
// was already known.
FileTransferView failed_view(std::string transfer_id, std::string name, std::string direction,
                             std::string error) {
  auto view = FileTransferView::make(std::move(transfer_id), std::move(name), 0,
                                     std::move(direction), "failed");
  view.error = std::move(error);
  return view;
}

// Cuts at either separator, since a path may come from a machine with the other convention:
// "C:\docs\a.txt" and "/docs/a.txt" both give "a.txt". A path without a separator comes back
// whole, and one that ends in a separator gives an empty name.
std::string last_path_part(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// The app handle is copied but the state is held by reference, so the sink must not outlive the
// state. Within a command the runner's job keeps the state alive.
EmitUiEvent event_sink(const webview::App& app, AppState& state) {
  return [app, &state](std::string_view event, std::string payload) {
    emit_app_event(app, state, event, std::move(payload));
  };
}

// Holds the sender by reference: the sender must stay in place for as long as the returned
// function is used. Callers pass a local that outlives the call.
SendSessionMessage send_through(const SessionSender& sender) {
  return [&sender](std::span<const std::uint8_t> message) { return sender.send(message); };
}

// Unicode white space at both ends of a text (UTF-8).
std::string trim_unicode(std::string_view text) {
  auto space_at_front = [](std::string_view t) -> std::size_t {
    // Compared byte by byte with the text, so these literals match only when the compiler encodes
    // them as UTF-8.
    static constexpr std::string_view kMulti[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001",
                                                  "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                                  "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
                                                  "\u2029", "\u202F", "\u205F", "\u3000"};
    // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
    if (!t.empty() && (t[0] == ' ' || (t[0] >= '\t' && t[0] <= '\r'))) return 1;
    for (auto m : kMulti)
      if (t.starts_with(m)) return m.size();
    return 0;
  };
  // Compares whole sequences, never a lone last byte: "à" ends in the byte A0 just as U+00A0 does,
  // but its first byte is C3 and not C2, so it stays. Keep this list equal to the one above, or
  // the two ends are trimmed differently.
  auto space_at_back = [](std::string_view t) -> std::size_t {
    static constexpr std::string_view kMulti[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001",
                                                  "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                                  "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
                                                  "\u2029", "\u202F", "\u205F", "\u3000"};
    if (!t.empty() && (t.back() == ' ' || (t.back() >= '\t' && t.back() <= '\r'))) return 1;
    for (auto m : kMulti)
      if (t.ends_with(m)) return m.size();
    return 0;
  };
  while (std::size_t n = space_at_front(text)) text.remove_prefix(n);
  while (std::size_t n = space_at_back(text)) text.remove_suffix(n);
  // A text of nothing but white space comes out empty, which upload_files relies on to refuse a
  // blank folder.
  return std::string(text);
}

}  // namespace

void list_file_transfers(Invoke& call, AppState& state) {
  // Without a store the answer is an empty list and not an error, unlike the commands that start a
  // transfer.
  if (!state.transfers) return resolve_record(call, std::vector<FileTransferView>{});
  auto views = state.transfers->list_transfers();
  if (!views) return call.reject(file_error_text(views.error()));
  resolve_record(call, *views);
}

// The permission is checked before the chooser opens, so nobody picks a file that may not be sent.
// Once prepare_file_send has entered the transfer, every failure below has to roll it back before
// rejecting.
void start_file_send(Invoke& call, AppState& state) {
  if (!files_allowed(state)) return reject(call, kNoFilesPermission);
  // A chooser set in the state takes precedence; the native one is made only when there is none.
  auto chooser = state.road.file_chooser;
  if (!chooser) chooser = make_native_file_chooser(call.app());
  // Runs on the ordered command thread, so later commands of that lane wait until the choice is
  // made or given up.
  auto path = chooser->choose_file();
  if (!path) return reject(call, "Dosya seçilmedi.");
  if (!state.transfers) return call.reject(file_error_text(files::FileError::StoreLocked));
  const std::string id = files::new_transfer_id();
  auto view = state.transfers->prepare_file_send(id, *path, false);
  if (!view) return call.reject(file_error_text(view.error()));
  // No target folder is named here, whereas upload_files passes the remote one.
  auto offer = files::encode_offer(id, view->name, view->size, std::nullopt);
  if (!offer) {
    roll_back(state, id);
    return call.reject(file_error_text(offer.error()));
  }
  auto sender = session_sender(state, true);
  if (!sender) {
    roll_back(state, id);
    return reject(call, channel_problem_text(sender.error()));
  }
  if (!sender->send(*offer)) {
    roll_back(state, id);
    return reject(call, "Dosya teklifi gönderilemedi.");
  }
  // Announced only after the offer went out, so the page is not shown a transfer that was rolled
  // back.
  emit_views(call, state, {*view});
  resolve_record(call, *view);
}

void accept_file_transfer(Invoke& call, AppState& state) {
  auto id = call.arg<std::string>("transferId");
  if (!id) return call.reject(id.error());
  if (!files_allowed(state)) return reject(call, kNoFilesPermission);
  if (!state.transfers) return call.reject(file_error_text(files::FileError::StoreLocked));
  // The store gives both the frame for the other side and the view for the page. The view is
  // published only after the frame was sent.
  auto accepted = state.transfers->accept_offer(*id);
  if (!accepted) return call.reject(file_error_text(accepted.error()));
  // Readiness is not asked for here, so the texts below speak of a missing channel and not of one
  // that is not ready yet.
  auto sender = session_sender(state, false);
  if (!sender) {
    return reject(
        call, sender.error() == ChannelProblem::Poisoned ? "Kanal kilitli." : "Şifreli kanal yok.");
  }
  if (!sender->send(accepted->frame)) return reject(call, "Kabul yanıtı gönderilemedi.");
  emit_views(call, state, {accepted->view});
  resolve_record(call, accepted->view);
}

// The file permission is not checked, so an offer can still be turned down after the permission
// was taken away.
void reject_file_transfer(Invoke& call, AppState& state) {
  auto id = call.arg<std::string>("transferId");
  if (!id) return call.reject(id.error());
  if (state.transfers) {
    // An offer the store cannot reject fails the command, and no event goes out.
    auto frame = state.transfers->reject_offer(*id);
    if (!frame) return call.reject(file_error_text(frame.error()));
    // Telling the other side is best effort: the store has already rejected the offer, so a
    // missing channel or a failed send does not change the answer.
    if (auto sender = session_sender(state, false)) (void)sender->send(*frame);
  }
  // The name is blank and the size 0, so a listener has to find its entry by the transfer id.
  emit_views(call, state, {FileTransferView::make(*id, "", 0, "receive", "rejected")});
  resolve_null(call);
}

void cancel_file_transfer(Invoke& call, AppState& state) {
  auto id = call.arg<std::string>("transferId");
  if (!id) return call.reject(id.error());
  if (state.transfers) {
    // Unlike in reject_file_transfer, an error from the store is passed over: the page still gets
    // the "cancelled" event and a null reply, for example when the id is no longer known.
    auto frame = state.transfers->cancel_transfer(*id);
    if (frame) {
      if (auto sender = session_sender(state, false)) (void)sender->send(*frame);
    }
  }
  emit_views(call, state, {FileTransferView::make(*id, "", 0, "send", "cancelled")});
  resolve_null(call);
}

void list_local_dir(Invoke& call, AppState&) {
  auto path = call.arg<std::string>("path");
  if (!path) return call.reject(path.error());
  // The roots are gathered afresh for each call. Whatever read_local_dir returns becomes the
  // reply, so this command rejects only for a bad argument.
  resolve_record(call, files::read_local_dir(*path, files::current_root_sources()));
}

// Sends the question and returns without waiting for the listing. The reply is only the request
// id, by which the page can match the answer later.
void list_remote_dir(Invoke& call, AppState& state) {
  auto path = call.arg<std::string>("path");
  if (!path) return call.reject(path.error());
  if (!state.is_viewer()) return reject(call, kRoleClosed);
  if (!files_allowed(state)) return reject(call, kNoFilesPermission);
  // Borrowed as a unique id; nothing is entered in the transfer store, so the failures below have
  // nothing to roll back.
  const std::string request_id = files::new_transfer_id();
  auto frame = files::list_dir_request(request_id, *path);
  if (!frame) return call.reject(file_error_text(frame.error()));
  auto sender = viewer_sender(state);
  if (!sender) return reject(call, channel_problem_text(sender.error()));
  if (!sender->send(*frame)) return reject(call, "Uzak cihaza gönderilemedi.");
  // The writer adds the quotes and escapes that make the bare id valid JSON.
  JsonWriter out;
  out.string(request_id);
  call.resolve_json(out.text());
}

// Every path gets a view in the reply: an offer sent ("pending"), or a
// "failed" one with the reason. The command fails only when nothing went out.
void upload_files(Invoke& call, AppState& state) {
  auto paths = call.arg_with("paths", read_text_list);
  if (!paths) return call.reject(paths.error());
  auto remote_dir = call.arg<std::string>("remoteDir");
  if (!remote_dir) return call.reject(remote_dir.error());
  if (!state.is_viewer()) return reject(call, kRoleClosed);
  if (!files_allowed(state)) return reject(call, kNoFilesPermission);
  const std::string folder = trim_unicode(*remote_dir);
  // Tested after trimming, so a folder of blanks is refused too.
  if (folder.empty()) return reject(call, "Önce uzak cihazda bir klasör açın.");
  if (!state.transfers) return call.reject(file_error_text(files::FileError::StoreLocked));

  std::vector<FileTransferView> views;
  std::optional<std::string> last_failure;
  // Needed apart from last_failure: an empty path list offers nothing and fails nothing, and
  // resolves with an empty list.
  bool offered = false;
  for (const auto& path : *paths) {
    const std::string id = files::new_transfer_id();
    auto view = state.transfers->prepare_file_send(id, std::filesystem::path(path), false);
    // Nothing was prepared, so there is no roll-back; the fresh id serves only to label the failed
    // view.
    if (!view) {
      last_failure = file_error_text(view.error());
      views.push_back(failed_view(id, last_path_part(path), "send", *last_failure));
      continue;
    }
    auto offer = files::encode_offer(id, view->name, view->size, folder);
    // Encoding, channel and send are tried in that order and the first to fail gives the reason.
    // The sender is taken anew for each file, so a channel that closes midway fails the remaining
    // files and leaves the earlier offers standing.
    std::optional<std::string> failure;
    if (!offer) {
      failure = file_error_text(offer.error());
    } else if (auto sender = viewer_sender(state); !sender) {
      failure = std::string(channel_problem_text(sender.error()));
    } else if (!sender->send(*offer)) {
      failure = "Uzak cihaza gönderilemedi.";
    }
    if (failure) {
      roll_back(state, id);
      last_failure = failure;
      views.push_back(failed_view(id, view->name, "send", *failure));
      continue;
    }
    // Only offered files raise an event; failed ones appear in the reply alone. This has to come
    // before the move below, which empties the view.
    emit_views(call, state, {*view});
    views.push_back(std::move(*view));
    offered = true;
  }
  // With three paths of which the second fails, the reply is pending, failed, pending. If all
  // three fail, the command rejects with the reason of the third.
  if (!offered && last_failure) return call.reject(*last_failure);
  resolve_record(call, views);
}

// As upload_files: one view per path, "pending" once the pull went out.
void download_files(Invoke& call, AppState& state) {
  auto remote_paths = call.arg_with("remotePaths", read_text_list);
  if (!remote_paths) return call.reject(remote_paths.error());
  auto local_dir = call.arg<std::string>("localDir");
  if (!local_dir) return call.reject(local_dir.error());
  if (!state.is_viewer()) return reject(call, kRoleClosed);
  if (!files_allowed(state)) return reject(call, kNoFilesPermission);
  if (!state.transfers) return call.reject(file_error_text(files::FileError::StoreLocked));
  const std::filesystem::path folder(trim_unicode(*local_dir));

  std::vector<FileTransferView> views;
  std::optional<std::string> last_failure;
  bool requested = false;
  for (const auto& remote : *remote_paths) {
    // Enters the transfer in the store and builds its frame in one step, so a failed send below
    // must undo the entry.
    auto pull = state.transfers->request_pull(remote, folder);
    if (!pull) {
      last_failure = file_error_text(pull.error());
      // A refused pull brings no view and so no id, hence a new one; the name is taken from the
      // remote path.
      views.push_back(
          failed_view(files::new_transfer_id(), last_path_part(remote), "receive", *last_failure));
      continue;
    }
    std::optional<std::string> failure;
    if (auto sender = viewer_sender(state); !sender) {
      failure = std::string(channel_problem_text(sender.error()));
    } else if (!sender->send(pull->frame)) {
      failure = "Uzak cihaza gönderilemedi.";
    }
    if (failure) {
      // The store's own id is used for the roll-back and again in the failed view, so both speak
      // of the same transfer.
      roll_back(state, pull->view.transfer_id);
      last_failure = failure;
      views.push_back(failed_view(pull->view.transfer_id, pull->view.name, "receive", *failure));
      continue;
    }
    emit_views(call, state, {pull->view});
    views.push_back(std::move(pull->view));
    requested = true;
  }
  // Rejects only when there were paths and none was requested; the text is that of the last
  // failure.
  if (!requested && last_failure) return call.reject(*last_failure);
  resolve_record(call, views);
}

void push_clipboard_text(Invoke& call, AppState& state) {
  // The permission is not acted on at once but passed to push_clipboard, so a channel problem is
  // reported ahead of a missing permission.
  const bool permitted = clipboard_allowed(state);
  auto sender = session_sender(state, true);
  if (!sender) return reject(call, channel_problem_text(sender.error()));
  // Without the permission the system clipboard is not even opened, and the hooks carry a null
  // pointer.
  auto clipboard = permitted ? system_clipboard(state) : nullptr;
  // The hooks borrow the raw pointer; the local above must live until push_clipboard returns.
  ClipboardHooks hooks{event_sink(call.app(), state), clipboard.get()};
  auto share = push_clipboard(hooks, send_through(*sender), permitted);
  if (!share) return reject(call, clipboard_step_error_text(share.error()));
  resolve_record(call, *share);
}

void request_remote_clipboard(Invoke& call, AppState& state) {
  const bool permitted = clipboard_allowed(state);
  auto sender = session_sender(state, true);
  if (!sender) return reject(call, channel_problem_text(sender.error()));
  // No clipboard is handed over, because this step only asks the other side for its text.
  ClipboardHooks hooks{event_sink(call.app(), state), nullptr};
  auto share = request_clipboard(hooks, send_through(*sender), permitted);
  if (!share) return reject(call, clipboard_step_error_text(share.error()));
  resolve_record(call, *share);
}

void list_chat_messages(Invoke& call, AppState& state) {
  // The qualifier is needed: the command has the same name as the function it calls and would hide
  // it.
  resolve_record(call, desktop::list_chat_messages(*state.chat));
}

void send_chat_message(Invoke& call, AppState& state) {
  auto text = call.arg<std::string>("text");
  if (!text) return call.reject(text.error());
  const bool permitted = chat_allowed(state);
  auto sender = session_sender(state, true);
  if (!sender) return reject(call, channel_problem_text(sender.error()));
  ChatHooks hooks;
  hooks.emit = event_sink(call.app(), state);
  // The session id comes from the sender itself, so the message is tied to the session it is sent
  // into, even if the state moves on meanwhile.
  auto sent = send_chat(hooks, send_through(*sender), sender->session_id(), *state.chat,
                        role_name(state.role), permitted, *text);
  if (!sent) return reject(call, chat_send_error_text(sent.error()));
  resolve_record(call, *sent);
}

void send_chat_signal(Invoke& call, AppState& state) {
  auto kind = call.arg<std::string>("kind");
  if (!kind) return call.reject(kind.error());
  // Checked here because the signal goes straight to the sender, without a step like send_chat
  // that takes the permission.
  if (!chat_allowed(state)) return reject(call, "Sohbet izni yok.");
  auto signal = protocol::chat_signal_from_word(*kind);
  if (!signal) return reject(call, kOperationFailed);
  auto sender = session_sender(state, true);
  if (!sender) return reject(call, channel_problem_text(sender.error()));
  (void)sender->send(protocol::encode_chat_signal(*signal));
  // The result of the send is dropped, so null does not promise delivery; a lost signal does not
  // fail the command.
  resolve_null(call);
}

}  // namespace ty::desktop::app::commands
