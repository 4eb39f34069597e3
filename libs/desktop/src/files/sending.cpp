/*
 * Carries the sending half of a transfer. A checked local file becomes a record in State::sends,
 * waits for the peer's Accept, and is then sent in chunks by pump, once per tick. The peer's
 * progress reports raise `acked`, which opens the send window further; once `acked` reaches the
 * size, pump_one sends the digest in a Complete message and drops the record. The Impl methods
 * work on a State passed in and take no lock, so the caller holds it throughout, and calls
 * enter_session first when acting for a channel.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "files/store_state.hpp"
#include "ty/core/logging/log.hpp"
#include "ty/core/text.hpp"
#include "ty/desktop/files/file_names.hpp"

namespace ty::desktop::files {

FileTransferView send_view(const OutgoingTransfer& t, const std::string& id, std::string status,
                           TimePoint now) {
  auto view = FileTransferView::make(id, t.name, t.size, "send", std::move(status));
  // Counts bytes handed to the channel, which can be ahead of what the peer confirmed; callers
  // that report a running transfer overwrite it with `acked`.
  view.bytes_done = t.progress.done();
  view.speed_bps = t.progress.speed_bps(now);
  view.eta_secs = t.progress.eta_secs(now);
  view.path = path_text(t.path);
  view.by_remote = t.by_remote;
  return view;
}

std::expected<SendCandidate, FileError> inspect_send_file(const std::filesystem::path& path,
                                                          const ProtectedFolders* guard) {
  // Answers NotFound instead of a refusal of its own, so the peer is not told that the path is
  // protected.
  if (guard != nullptr && guard->covers(path)) return std::unexpected(FileError::NotFound);
  const auto info = platform::stat_path(path);
  if (!info) return std::unexpected(io_error_kind(info.error()));
  if (S_ISDIR(info->st_mode)) return std::unexpected(FileError::FolderNotTransferable);
  if (!S_ISREG(info->st_mode)) return std::unexpected(FileError::NotAFile);
  const auto size = static_cast<std::uint64_t>(info->st_size);
  // Sizes from 1 up to and including kMaxFileSize pass.
  if (size == 0) return std::unexpected(FileError::EmptyFile);
  if (size > kMaxFileSize) return std::unexpected(FileError::FileTooLarge);
  // File names on Linux are plain bytes, so the UTF-8 check has to come before the name is put
  // into a message or a view.
  const std::string last = path.filename().native();
  if (last.empty() || !core::is_valid_utf8(last))
    return std::unexpected(FileError::InvalidFileName);
  auto name = sanitize_file_name(last);
  if (!name) return std::unexpected(FileError::InvalidFileName);
  return SendCandidate{std::move(*name), size};
}

// Records a send that is not accepted yet, so pump passes over it until handle_accept. An id
// already in the map has its old record replaced; callers that must not disturb a running send
// check for it first, as handle_pull does.
void FileTransfers::Impl::register_send(State& state, const std::string& id,
                                        const std::filesystem::path& path, SendCandidate candidate,
                                        bool by_remote, std::string session) {
  const TimePoint at = now();
  state.sends.insert_or_assign(
      id, OutgoingTransfer{path, std::move(candidate.name), candidate.size,
                           TransferProgress(candidate.size, at), 0, at, Sha256Stream{}, 0, false,
                           by_remote, std::nullopt, std::move(session)});
}

void FileTransfers::Impl::retire_current_session(State& state) {
  if (state.current_session.empty()) return;
  // The exchange leaves current_session empty, which means that no session is active, so a second
  // call does nothing.
  state.ended_sessions.push_back(std::exchange(state.current_session, {}));
  // Drops the oldest entry: with 16 remembered, the 17th session pushes out the first.
  if (state.ended_sessions.size() > kRememberedEndedSessions) state.ended_sessions.pop_front();
}

bool FileTransfers::Impl::enter_session(State& state, const std::string& session,
                                        FileEffects& effects) {
  if (session == state.current_session) return true;
  // With B current after A, a late call over A's channel is found here and refused; without this
  // check it would make A current again and cancel B's transfers.
  if (std::find(state.ended_sessions.begin(), state.ended_sessions.end(), session) !=
      state.ended_sessions.end())
    return false;
  retire_current_session(state);
  state.current_session = session;
  // An empty owner marks a send that no peer has accepted yet; it survives the change of session
  // and can still be taken up by the next peer.
  const auto other = [&session](const std::string& owner) {
    return !owner.empty() && owner != session;
  };
  const TimePoint at = now();
  std::erase_if(state.sends, [&](const auto& entry) {
    if (!other(entry.second.session)) return false;
    // The view has to be built inside the predicate, because the entry is gone once it returns
    // true.
    effects.views.push_back(send_view(entry.second, entry.first, "cancelled", at));
    return true;
  });
  std::erase_if(state.offers, [&](const auto& entry) {
    if (!other(entry.second.session)) return false;
    effects.views.push_back(FileTransferView::make(entry.first, entry.second.name,
                                                   entry.second.size, "receive", "cancelled"));
    return true;
  });
  std::erase_if(state.receives, [&](const auto& entry) {  // deletes the partial files
    if (!other(entry.second.session)) return false;
    effects.views.push_back(receive_view(entry.second, entry.first, "cancelled", at));
    return true;
  });
  return true;
}

void FileTransfers::Impl::handle_pull(State& state, const control::Pull& pull,
                                      std::expected<SendCandidate, FileError> candidate,
                                      FileChannel& channel, FileEffects& effects) {
  // A repeated id is ignored, since register_send would otherwise overwrite the running transfer
  // and start it from zero.
  if (state.sends.contains(pull.transfer_id)) return;
  // Open offers, running receives and sends the peer asked for share this one limit; sends started
  // locally do not count.
  if (state.peer_transfers() >= kMaxPeerTransfers) {
    send_control(channel, control::Reject{pull.transfer_id, std::string(proto::kRejectedReason)});
    return;
  }
  if (!candidate) {
    send_control(channel, control::Reject{pull.transfer_id, file_error_text(candidate.error())});
    return;
  }
  // Copied because the candidate is moved into the record before the offer is encoded.
  const std::string name = candidate->name;
  const std::uint64_t size = candidate->size;
  register_send(state, pull.transfer_id, std::filesystem::path(pull.path), std::move(*candidate),
                true, channel.session_id());
  auto frame = encode(control::Offer{pull.transfer_id, name, size, std::nullopt});
  if (!frame || !channel.send_message(*frame)) {
    // Without an offer the peer cannot accept, so the record would stay pending and use up a place
    // in the limit.
    state.sends.erase(pull.transfer_id);
    return;
  }
  effects.views.push_back(
      send_view(state.sends.at(pull.transfer_id), pull.transfer_id, "pending", now()));
}

// Ties the send to the accepting session and puts all counters back to byte 0 together, because
// progress, `acked`, the hasher and hashed_upto must describe the same run. The clock restarts
// too, so the time spent waiting for the answer does not lower the speed shown.
void FileTransfers::Impl::handle_accept(State& state, const control::Accept& accept,
                                        const std::string& session, FileEffects& effects) {
  auto found = state.sends.find(accept.transfer_id);
  if (found == state.sends.end()) return;
  OutgoingTransfer& send = found->second;
  const TimePoint at = now();
  send.accepted = true;
  send.session = session;
  send.progress = TransferProgress(send.size, at);
  send.acked = 0;
  send.last_ack = at;
  send.hasher = Sha256Stream{};
  send.hashed_upto = 0;
  send.digest.reset();
  effects.views.push_back(send_view(send, accept.transfer_id, "transferring", at));
}

void FileTransfers::Impl::handle_progress(State& state, const control::Progress& progress,
                                          FileEffects& effects) {
  auto found = state.sends.find(progress.transfer_id);
  if (found == state.sends.end()) return;
  OutgoingTransfer& send = found->second;
  const TimePoint at = now();
  // Repeated or older reports change nothing and do not count as a sign of life for the resend
  // timer.
  if (progress.bytes_done > send.acked) {
    // Never more than went out: the digest then covers every acknowledged byte.
    send.acked = std::min({progress.bytes_done, send.size, send.hashed_upto});
    send.last_ack = at;
  }
  auto view = send_view(send, progress.transfer_id, "transferring", at);
  view.bytes_done = send.acked;
  effects.views.push_back(std::move(view));
}

// The id may belong to a send the peer declined or to a pull it would not serve, so both maps are
// searched. The standard reason adds no error text to a send, while a pull shows a local text in
// its place.
void FileTransfers::Impl::handle_reject(State& state, const control::Reject& reject,
                                        FileEffects& effects) {
  if (auto found = state.sends.find(reject.transfer_id); found != state.sends.end()) {
    auto view = send_view(found->second, reject.transfer_id, "rejected", now());
    if (reject.reason != proto::kRejectedReason) view.error = reject.reason;
    state.sends.erase(found);
    effects.views.push_back(std::move(view));
    return;
  }
  if (auto pull = state.pulls.find(reject.transfer_id); pull != state.pulls.end()) {
    auto view =
        FileTransferView::make(reject.transfer_id, pull->second.name, 0, "receive", "failed");
    view.path = path_text(pull->second.folder);
    view.error =
        reject.reason == proto::kRejectedReason ? std::string(kDownloadRefusedText) : reject.reason;
    state.pulls.erase(pull);
    effects.views.push_back(std::move(view));
  }
}

void FileTransfers::Impl::pump(State& state, FileChannel& channel, FileEffects& effects,
                               std::vector<PendingAudit>& audits) {
  // The ids are copied first because pump_one may erase its entry, which would break a loop
  // running over the map.
  std::vector<std::string> ids;
  for (const auto& [id, send] : state.sends) {
    if (send.accepted) ids.push_back(id);
  }
  for (const std::string& id : ids) pump_one(state, id, channel, effects, audits);
}

void FileTransfers::Impl::pump_one(State& state, const std::string& id, FileChannel& channel,
                                   FileEffects& effects, std::vector<PendingAudit>& audits) {
  OutgoingTransfer& send = state.sends.at(id);
  const TimePoint at = now();
  if (send.acked >= send.size) {
    // finish_hex restarts the hasher, so it may run only once per transfer; the stored digest
    // serves later ticks if the message does not go out.
    if (!send.digest) send.digest = send.hasher.finish_hex();
    auto frame = encode(control::Complete{id, *send.digest});
    // Completed only once the digest went out; otherwise try again next tick.
    if (!frame || !channel.send_message(*frame)) return;
    auto view = send_view(send, id, "completed", at);
    // Set outright, because progress may have been wound back for a resend before the last
    // acknowledgement came in.
    view.bytes_done = send.size;
    view.eta_secs = 0;
    audits.push_back(PendingAudit{channel.session_id(), audit_detail(view)});
    effects.views.push_back(std::move(view));
    state.sends.erase(id);
    return;
  }
  // Bytes are outstanding and no new acknowledgement came for kResendAfter, so sending goes back
  // to the last confirmed byte. Setting last_ack gives the resend a full waiting period of its
  // own.
  if (send.progress.done() > send.acked &&
      std::chrono::duration_cast<std::chrono::seconds>(at - send.last_ack) >= kResendAfter) {
    core::log_info("network", "dosya onayı gecikti, yeniden gönderiliyor",
                   {{"transfer", id}, {"acked", send.acked}});
    send.progress.set_done(send.acked);
    send.last_ack = at;
  }
  // The window is tested before a chunk is added, so the last chunk may reach past it by less than
  // its own length. The order of the tests also keeps the unsigned subtraction from wrapping.
  auto can_send = [&send] {
    const std::uint64_t done = send.progress.done();
    return done < send.size && send.acked <= done && done - send.acked < kSendWindowBytes;
  };
  if (!can_send()) return;

  // The file is opened anew on each tick that can send, and no descriptor is held in between.
  auto file = platform::open_regular_for_read(send.path);
  // The path was checked when the pull arrived but may lead elsewhere by now, so the opened file
  // itself is checked again.
  if (file && send.by_remote && options_.protected_folders.covers_open(file->get()))
    file = std::unexpected(ENOENT);
  if (!file) {
    auto view = send_view(send, id, "failed", at);
    view.error = io_error_text(file.error());
    state.sends.erase(id);
    effects.views.push_back(std::move(view));
    return;
  }
  bool sent_any = false;
  for (std::size_t i = 0; i < kChunksPerTick && can_send(); ++i) {
    const std::uint64_t offset = send.progress.done();
    // Never past the offered size, even when the file has grown since.
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(proto::kMaxChunkSize, send.size - offset));
    auto frame = proto::start_data_frame(id, offset, want);
    if (!frame) break;
    // The file is read straight into the frame behind its header, which saves a copy; a short read
    // is trimmed off below.
    const std::span<std::uint8_t> room(frame->data() + proto::kDataHeaderSize, want);
    auto got = platform::read_at(file->get(), offset, room);
    if (!got || *got == 0) break;
    frame->resize(proto::kDataHeaderSize + *got);
    // The digest takes each byte once, in file order, before the frame is
    // given away; a resend repeats bytes it already holds.
    const std::span<const std::uint8_t> chunk(room.data(), *got);
    // With hashed_upto at 100, a chunk of 50 bytes at offset 80 adds only its last 30 and moves
    // the mark to 130; a chunk ending at or before 100 adds nothing.
    if (offset <= send.hashed_upto && send.hashed_upto < offset + *got) {
      send.hasher.update(chunk.subspan(static_cast<std::size_t>(send.hashed_upto - offset)));
      send.hashed_upto = offset + *got;
    }
    // If the channel refuses the frame, progress stays put and the next tick reads the same offset
    // again; hashed_upto keeps those bytes from being hashed twice.
    if (!channel.send_owned_message(std::move(*frame))) break;
    send.progress.advance(*got);
    sent_any = true;
  }
  if (sent_any) {
    auto view = send_view(send, id, "transferring", now());
    view.bytes_done = send.acked;
    effects.views.push_back(std::move(view));
  }
}

}  // namespace ty::desktop::files
