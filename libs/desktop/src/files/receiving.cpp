/*
 * Runs the receiving side of a transfer, from the offer to the verified file under its final name.
 * An offer either answers a pull of our own, waits as an offer, or starts at once in the folder
 * the peer named. Starting puts an entry in state.receives; chunks then extend it strictly in
 * order, and completion checks size and digest before the rename. Taking an entry out of the map
 * destroys its part file, which deletes the temporary file unless it was committed. Replies go
 * over the channel, while views for the user collect in the effects.
 */
#include "files/store_state.hpp"
#include "ty/desktop/files/file_names.hpp"

namespace ty::desktop::files {
namespace {

// Used for hex digests, whose letters may come in either case: "AB12" equals "ab12".
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

FileTransferView receive_view(const IncomingTransfer& t, const std::string& id, std::string status,
                              TimePoint now) {
  auto view = FileTransferView::make(id, t.name, t.size, "receive", std::move(status));
  view.bytes_done = t.progress.done();
  view.speed_bps = t.progress.speed_bps(now);
  view.eta_secs = t.progress.eta_secs(now);
  // This is the planned path; until commit the data sits under the temporary name.
  view.path = path_text(t.folder / t.final_name);
  view.by_remote = t.by_remote;
  return view;
}

std::expected<FrameAndView, FileError> FileTransfers::Impl::begin_receive(
    State& state, const std::string& id, const std::string& name, std::uint64_t size,
    platform::UniqueFd folder_fd, const std::filesystem::path& folder, bool by_remote,
    std::string session) {
  // Cleans the name again and proves that it stays inside the folder; only its last component is
  // used below.
  const auto target = target_path(folder, name);
  if (!target) return std::unexpected(FileError::InvalidTarget);
  // Has to run before the descriptor is moved into the part file.
  auto final_name = free_name_in(folder_fd.get(), target->filename().string());
  if (!final_name) return std::unexpected(FileError::NoFreeName);
  auto part = PartFile::create(std::move(folder_fd), size);
  if (!part) return std::unexpected(part.error());
  // Encoded before the entry is stored, so a failure here leaves no entry, and the local `part`
  // deletes its file on return.
  auto frame = encode(control::Accept{id});
  if (!frame) return std::unexpected(frame.error());
  const TimePoint at = now();
  auto [entry, inserted] = state.receives.insert_or_assign(
      id, IncomingTransfer{folder, std::move(*final_name), name, size, TransferProgress(size, at),
                           Sha256Stream{}, std::move(*part), by_remote, 0, std::move(session)});
  // Built from the stored entry, because the local values have been moved into it.
  return FrameAndView{std::move(*frame), receive_view(entry->second, id, "transferring", at)};
}

void FileTransfers::Impl::begin_receive_and_accept(
    State& state, const std::string& id, const std::string& name, std::uint64_t size,
    std::expected<platform::UniqueFd, FileError> folder_fd, const std::filesystem::path& folder,
    bool by_remote, FileChannel& channel, FileEffects& effects) {
  auto started = folder_fd ? begin_receive(state, id, name, size, std::move(*folder_fd), folder,
                                           by_remote, channel.session_id())
                           : std::unexpected(folder_fd.error());
  // Covers a folder that could not be opened as well as a failed start: the peer gets a rejection
  // and the user a failed view with the same text.
  if (!started) {
    const std::string text = file_error_text(started.error());
    send_control(channel, control::Reject{id, text});
    auto view = FileTransferView::make(id, name, size, "receive", "failed");
    view.path = path_text(folder);
    view.error = text;
    view.by_remote = by_remote;
    effects.views.push_back(std::move(view));
    return;
  }
  if (!channel.send_message(started->frame)) {
    // The peer never got the acceptance, so no chunks will follow; erasing the entry also deletes
    // the temporary file.
    state.receives.erase(id);
    return;
  }
  effects.views.push_back(std::move(started->view));
}

void FileTransfers::Impl::handle_chunk(State& state, const proto::FileChunk& chunk,
                                       FileChannel& channel, FileEffects& effects) {
  auto found = state.receives.find(chunk.transfer_id);
  if (found == state.receives.end()) return;
  IncomingTransfer& receive = found->second;
  const std::uint64_t done = receive.progress.done();
  // Only the next expected byte is taken, since the hash must see the data in order. With 4096
  // bytes done, a chunk at 8192 or a repeated one at 0 is not written; the reply names 4096 as the
  // place to go on.
  if (chunk.offset != done) {
    send_control(channel, control::Progress{chunk.transfer_id, done});
    return;
  }
  const std::uint64_t length = chunk.data.size();
  // The offset is checked first so that the subtraction cannot wrap, and no sum is formed that
  // could overflow. With size 100 and offset 90, at most 10 bytes fit.
  if (chunk.offset > receive.size || length > receive.size - chunk.offset) return;
  if (auto written = receive.file.write_at(chunk.offset, chunk.data); !written) {
    // Progress and hash stay untouched, so the same offset is still expected.
    if (++receive.write_failures < kMaxWriteFailures) return;  // the sender resends
    const std::string text = io_error_text(written.error());
    // Built before the erase, which ends the life of `receive`.
    auto view = receive_view(receive, chunk.transfer_id, "failed", now());
    view.error = text;
    state.receives.erase(found);
    send_control(channel, control::Reject{chunk.transfer_id, text});
    effects.views.push_back(std::move(view));
    return;
  }
  // Only failures in a row count towards the limit.
  receive.write_failures = 0;
  // Follows the successful write, so a chunk that has to be resent is not hashed twice.
  receive.hasher.update(chunk.data);
  receive.progress.advance(length);
  send_control(channel, control::Progress{chunk.transfer_id, receive.progress.done()});
  effects.views.push_back(receive_view(receive, chunk.transfer_id, "transferring", now()));
}

void FileTransfers::Impl::handle_offer(
    State& state, const control::Offer& offer,
    std::optional<std::expected<platform::UniqueFd, FileError>> destination, FileChannel& channel,
    FileEffects& effects) {
  const auto name = sanitize_file_name(offer.name);
  if (!name) return;
  // Dropped without a reply. The accepted size is what every later chunk is measured against.
  if (offer.size == 0 || offer.size > kMaxFileSize) return;
  // A pull is matched by id before the peer limit is looked at, so it is not held back by that
  // limit. The file goes to the folder stored with the pull, whatever folder the offer names.
  if (auto pull = state.pulls.find(offer.transfer_id); pull != state.pulls.end()) {
    // Taken out before the entry is erased, and erased so that a second offer with this id no
    // longer counts as the answer to the pull.
    const PendingPull wanted = std::move(pull->second);
    state.pulls.erase(pull);
    auto folder_fd = platform::open_folder(wanted.folder);
    begin_receive_and_accept(
        state, offer.transfer_id, *name, offer.size,
        folder_fd ? std::expected<platform::UniqueFd, FileError>(std::move(*folder_fd))
                  : std::unexpected(io_error_kind(folder_fd.error())),
        wanted.folder, false, channel, effects);
    return;
  }
  // A peer may choose the folder only when serving files is switched on.
  if (offer.dest_dir && !options_.serves_files) return;
  if (state.peer_transfers() >= kMaxPeerTransfers) {
    send_control(channel, control::Reject{offer.transfer_id, std::string(proto::kRejectedReason)});
    return;
  }
  // Without a folder nothing is created yet; the offer is stored and shown as "offered".
  if (!offer.dest_dir) {
    state.offers.insert_or_assign(offer.transfer_id,
                                  PendingOffer{*name, offer.size, channel.session_id()});
    effects.views.push_back(
        FileTransferView::make(offer.transfer_id, *name, offer.size, "receive", "offered"));
    return;
  }
  // A folder that was not passed in and one that failed to open give the peer the same text.
  if (!destination || !*destination) {
    send_control(channel, control::Reject{offer.transfer_id,
                                          file_error_text(FileError::DestinationFolderMissing)});
    return;
  }
  begin_receive_and_accept(state, offer.transfer_id, *name, offer.size, std::move(*destination),
                           std::filesystem::path(*offer.dest_dir), true, channel, effects);
}

void FileTransfers::Impl::handle_cancel(State& state, const control::Cancel& cancel,
                                        FileEffects& effects) {
  const TimePoint at = now();
  // Stands in when the id matches neither a send nor a receive, for example an offer still
  // waiting, so the user sees a cancelled view in that case too.
  auto view = FileTransferView::make(cancel.transfer_id, "", 0, "receive", "cancelled");
  if (auto found = state.sends.find(cancel.transfer_id); found != state.sends.end()) {
    // The view is made from the entry, so it must come before the erase.
    view = send_view(found->second, cancel.transfer_id, "cancelled", at);
    state.sends.erase(found);
  }
  state.offers.erase(cancel.transfer_id);
  state.pulls.erase(cancel.transfer_id);
  if (auto found = state.receives.find(cancel.transfer_id); found != state.receives.end()) {
    view = receive_view(found->second, cancel.transfer_id, "cancelled", at);
    state.receives.erase(found);  // deletes the partial file
  }
  effects.views.push_back(std::move(view));
}

void FileTransfers::Impl::handle_complete(State& state, const control::Complete& complete,
                                          FileChannel& channel, FileEffects& effects,
                                          std::vector<PendingAudit>& audits) {
  auto found = state.receives.find(complete.transfer_id);
  if (found == state.receives.end()) return;
  // Moved out of the map first, so every return below ends the transfer, and the part file goes
  // with the local object unless commit succeeded.
  IncomingTransfer receive = std::move(found->second);
  state.receives.erase(found);
  const TimePoint at = now();
  auto view = receive_view(receive, complete.transfer_id, "completed", at);
  const std::string digest = receive.hasher.finish_hex();
  // The file had its full length from the start, so missing data shows only in the progress count.
  // The digest covers just the bytes that arrived.
  const bool verified = receive.progress.done() == receive.size &&
                        equal_ignoring_ascii_case(digest, complete.sha256_hex);
  if (!verified) {
    view.status = "failed";
    view.error = kIntegrityFailedText;
    // No file exists under the planned name, so the view must not point to it.
    view.path.reset();
    effects.views.push_back(std::move(view));
    return;  // `receive` deletes the partial file
  }
  auto committed = receive.file.commit(receive.final_name);
  if (!committed) {
    view.status = "failed";
    view.error = file_error_text(committed.error());
    view.path.reset();
    effects.views.push_back(std::move(view));
    return;
  }
  // Commit may have had to pick another number, so the path is set again from the name it
  // returned.
  view.path = path_text(receive.folder / *committed);
  view.bytes_done = receive.size;
  view.eta_secs = 0;
  // Must come before the view is moved into the effects, as the audit detail is taken from it.
  audits.push_back(PendingAudit{channel.session_id(), audit_detail(view)});
  effects.views.push_back(std::move(view));
}

}  // namespace ty::desktop::files
