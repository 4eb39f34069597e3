#include "ty/desktop/files/transfer_store.hpp"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <utility>

#include "files/part_file.hpp"
#include "files/platform/local_files.hpp"
#include "ty/core/guarded_mutex.hpp"
#include "ty/core/logging/log.hpp"
#include "ty/core/text.hpp"
#include "ty/desktop/files/file_names.hpp"
#include "ty/desktop/files/sha256_stream.hpp"
#include "ty/protocol/files/transfer_id.hpp"

namespace ty::desktop::files {
namespace {

namespace proto = protocol::files;
namespace control = protocol::files::control;
using Bytes = std::vector<std::uint8_t>;
using TimePoint = MonotonicClock::time_point;

struct OutgoingTransfer {
  std::filesystem::path path;
  std::string name;
  std::uint64_t size = 0;
  TransferProgress progress;
  std::uint64_t acked = 0;
  TimePoint last_ack;
  Sha256Stream hasher;
  std::uint64_t hashed_upto = 0;
  bool accepted = false;
  bool by_remote = false;
  // The finished digest, kept while the Complete message has not gone out.
  std::optional<std::string> digest;
};

struct IncomingTransfer {
  std::filesystem::path folder;
  std::string final_name;  // as planned; numbered again if taken by then
  std::string name;
  std::uint64_t size = 0;
  TransferProgress progress;
  Sha256Stream hasher;
  PartFile file;
  bool by_remote = false;
  unsigned write_failures = 0;
};

struct PendingOffer {
  std::string name;
  std::uint64_t size = 0;
};

struct PendingPull {
  std::filesystem::path folder;
  std::string name;
};

struct SendCandidate {
  std::string name;
  std::uint64_t size = 0;
};

struct PendingAudit {
  std::string session_id;
  std::string detail;
};

FileTransferView send_view(const OutgoingTransfer& t, const std::string& id, std::string status, TimePoint now) {
  auto view = FileTransferView::make(id, t.name, t.size, "send", std::move(status));
  view.bytes_done = t.progress.done();
  view.speed_bps = t.progress.speed_bps(now);
  view.eta_secs = t.progress.eta_secs(now);
  view.path = path_text(t.path);
  view.by_remote = t.by_remote;
  return view;
}

FileTransferView receive_view(const IncomingTransfer& t, const std::string& id, std::string status, TimePoint now) {
  auto view = FileTransferView::make(id, t.name, t.size, "receive", std::move(status));
  view.bytes_done = t.progress.done();
  view.speed_bps = t.progress.speed_bps(now);
  view.eta_secs = t.progress.eta_secs(now);
  view.path = path_text(t.folder / t.final_name);
  view.by_remote = t.by_remote;
  return view;
}

std::expected<Bytes, FileError> encode(const proto::FileControl& message) {
  auto frame = proto::encode_control_frame(message);
  if (!frame) return std::unexpected(FileError::FrameUnwritable);
  return std::move(*frame);
}

void send_control(FileChannel& channel, const proto::FileControl& message) {
  if (auto frame = encode(message)) (void)channel.send_message(*frame);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Checks a local file for sending; `guard` is given when the peer asked for it.
std::expected<SendCandidate, FileError> inspect_send_file(const std::filesystem::path& path,
                                                          const ProtectedFolders* guard) {
  if (guard != nullptr && guard->covers(path)) return std::unexpected(FileError::NotFound);
  const auto info = platform::stat_path(path);
  if (!info) return std::unexpected(io_error_kind(info.error()));
  if (S_ISDIR(info->st_mode)) return std::unexpected(FileError::FolderNotTransferable);
  if (!S_ISREG(info->st_mode)) return std::unexpected(FileError::NotAFile);
  const auto size = static_cast<std::uint64_t>(info->st_size);
  if (size == 0) return std::unexpected(FileError::EmptyFile);
  if (size > kMaxFileSize) return std::unexpected(FileError::FileTooLarge);
  const std::string last = path.filename().native();
  if (last.empty() || !core::is_valid_utf8(last)) return std::unexpected(FileError::InvalidFileName);
  auto name = sanitize_file_name(last);
  if (!name) return std::unexpected(FileError::InvalidFileName);
  return SendCandidate{std::move(*name), size};
}

// The last non-empty segment of a path on the peer, split at both slashes.
std::optional<std::string> remote_file_name(std::string_view remote_path) {
  std::string_view last;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= remote_path.size(); ++i) {
    if (i == remote_path.size() || remote_path[i] == '/' || remote_path[i] == '\\') {
      if (i > start) last = remote_path.substr(start, i - start);
      start = i + 1;
    }
  }
  if (last.empty()) return std::nullopt;
  return sanitize_file_name(last);
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

struct FileTransfers::State {
  std::unordered_map<std::string, OutgoingTransfer> sends;
  std::unordered_map<std::string, IncomingTransfer> receives;
  std::unordered_map<std::string, PendingOffer> offers;
  std::unordered_map<std::string, PendingPull> pulls;

  std::size_t peer_transfers() const {
    const auto remote_sends =
        std::count_if(sends.begin(), sends.end(), [](const auto& entry) { return entry.second.by_remote; });
    return offers.size() + receives.size() + static_cast<std::size_t>(remote_sends);
  }
};

class FileTransfers::Impl {
 public:
  Impl(FileStoreOptions options, ClockSource clock, SessionEventPoster audit)
      : options_(std::move(options)), clock_(std::move(clock)), audit_(std::move(audit)) {}

  FileStoreOptions options_;
  ClockSource clock_;
  SessionEventPoster audit_;
  core::GuardedMutex<State> state_;

  TimePoint now() const { return clock_(); }

  void post(const std::vector<PendingAudit>& audits) const {
    if (!audit_) return;
    for (const PendingAudit& audit : audits) audit_(audit.session_id, "file.transfer", audit.detail);
  }

  void register_send(State& state, const std::string& id, const std::filesystem::path& path,
                     SendCandidate candidate, bool by_remote) {
    const TimePoint at = now();
    state.sends.insert_or_assign(
        id, OutgoingTransfer{path, std::move(candidate.name), candidate.size, TransferProgress(candidate.size, at),
                             0, at, Sha256Stream{}, 0, false, by_remote, std::nullopt});
  }

  std::expected<FrameAndView, FileError> begin_receive(State& state, const std::string& id, const std::string& name,
                                                       std::uint64_t size, platform::UniqueFd folder_fd,
                                                       const std::filesystem::path& folder, bool by_remote) {
    const auto target = target_path(folder, name);
    if (!target) return std::unexpected(FileError::InvalidTarget);
    auto final_name = free_name_in(folder_fd.get(), target->filename().string());
    if (!final_name) return std::unexpected(FileError::NoFreeName);
    auto part = PartFile::create(std::move(folder_fd), size);
    if (!part) return std::unexpected(part.error());
    auto frame = encode(control::Accept{id});
    if (!frame) return std::unexpected(frame.error());
    const TimePoint at = now();
    auto [entry, inserted] = state.receives.insert_or_assign(
        id, IncomingTransfer{folder, std::move(*final_name), name, size, TransferProgress(size, at), Sha256Stream{},
                             std::move(*part), by_remote, 0});
    return FrameAndView{std::move(*frame), receive_view(entry->second, id, "transferring", at)};
  }

  void begin_receive_and_accept(State& state, const std::string& id, const std::string& name, std::uint64_t size,
                                std::expected<platform::UniqueFd, FileError> folder_fd,
                                const std::filesystem::path& folder, bool by_remote, FileChannel& channel,
                                FileEffects& effects) {
    auto started = folder_fd ? begin_receive(state, id, name, size, std::move(*folder_fd), folder, by_remote)
                             : std::unexpected(folder_fd.error());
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
      state.receives.erase(id);
      return;
    }
    effects.views.push_back(std::move(started->view));
  }

  void handle_chunk(State& state, const proto::FileChunk& chunk, FileChannel& channel, FileEffects& effects) {
    auto found = state.receives.find(chunk.transfer_id);
    if (found == state.receives.end()) return;
    IncomingTransfer& receive = found->second;
    const std::uint64_t done = receive.progress.done();
    if (chunk.offset != done) {
      send_control(channel, control::Progress{chunk.transfer_id, done});
      return;
    }
    const std::uint64_t length = chunk.data.size();
    if (chunk.offset > receive.size || length > receive.size - chunk.offset) return;
    if (auto written = receive.file.write_at(chunk.offset, chunk.data); !written) {
      if (++receive.write_failures < kMaxWriteFailures) return;  // the sender resends
      const std::string text = io_error_text(written.error());
      auto view = receive_view(receive, chunk.transfer_id, "failed", now());
      view.error = text;
      state.receives.erase(found);
      send_control(channel, control::Reject{chunk.transfer_id, text});
      effects.views.push_back(std::move(view));
      return;
    }
    receive.write_failures = 0;
    receive.hasher.update(chunk.data);
    receive.progress.advance(length);
    send_control(channel, control::Progress{chunk.transfer_id, receive.progress.done()});
    effects.views.push_back(receive_view(receive, chunk.transfer_id, "transferring", now()));
  }

  void handle_offer(State& state, const control::Offer& offer,
                    std::optional<std::expected<platform::UniqueFd, FileError>> destination, FileChannel& channel,
                    FileEffects& effects) {
    const auto name = sanitize_file_name(offer.name);
    if (!name) return;
    if (offer.size == 0 || offer.size > kMaxFileSize) return;
    if (auto pull = state.pulls.find(offer.transfer_id); pull != state.pulls.end()) {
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
    if (offer.dest_dir && !options_.serves_files) return;
    if (state.peer_transfers() >= kMaxPeerTransfers) {
      send_control(channel, control::Reject{offer.transfer_id, std::string(proto::kRejectedReason)});
      return;
    }
    if (!offer.dest_dir) {
      state.offers.insert_or_assign(offer.transfer_id, PendingOffer{*name, offer.size});
      effects.views.push_back(FileTransferView::make(offer.transfer_id, *name, offer.size, "receive", "offered"));
      return;
    }
    if (!destination || !*destination) {
      send_control(channel,
                   control::Reject{offer.transfer_id, file_error_text(FileError::DestinationFolderMissing)});
      return;
    }
    begin_receive_and_accept(state, offer.transfer_id, *name, offer.size, std::move(*destination),
                             std::filesystem::path(*offer.dest_dir), true, channel, effects);
  }

  void handle_pull(State& state, const control::Pull& pull, std::expected<SendCandidate, FileError> candidate,
                   FileChannel& channel, FileEffects& effects) {
    if (state.sends.contains(pull.transfer_id)) return;
    if (state.peer_transfers() >= kMaxPeerTransfers) {
      send_control(channel, control::Reject{pull.transfer_id, std::string(proto::kRejectedReason)});
      return;
    }
    if (!candidate) {
      send_control(channel, control::Reject{pull.transfer_id, file_error_text(candidate.error())});
      return;
    }
    const std::string name = candidate->name;
    const std::uint64_t size = candidate->size;
    register_send(state, pull.transfer_id, std::filesystem::path(pull.path), std::move(*candidate), true);
    auto frame = encode(control::Offer{pull.transfer_id, name, size, std::nullopt});
    if (!frame || !channel.send_message(*frame)) {
      state.sends.erase(pull.transfer_id);
      return;
    }
    effects.views.push_back(send_view(state.sends.at(pull.transfer_id), pull.transfer_id, "pending", now()));
  }

  void handle_accept(State& state, const control::Accept& accept, FileEffects& effects) {
    auto found = state.sends.find(accept.transfer_id);
    if (found == state.sends.end()) return;
    OutgoingTransfer& send = found->second;
    const TimePoint at = now();
    send.accepted = true;
    send.progress = TransferProgress(send.size, at);
    send.acked = 0;
    send.last_ack = at;
    send.hasher = Sha256Stream{};
    send.hashed_upto = 0;
    send.digest.reset();
    effects.views.push_back(send_view(send, accept.transfer_id, "transferring", at));
  }

  void handle_progress(State& state, const control::Progress& progress, FileEffects& effects) {
    auto found = state.sends.find(progress.transfer_id);
    if (found == state.sends.end()) return;
    OutgoingTransfer& send = found->second;
    const TimePoint at = now();
    if (progress.bytes_done > send.acked) {
      // Never more than went out: the digest then covers every acknowledged byte.
      send.acked = std::min({progress.bytes_done, send.size, send.hashed_upto});
      send.last_ack = at;
    }
    auto view = send_view(send, progress.transfer_id, "transferring", at);
    view.bytes_done = send.acked;
    effects.views.push_back(std::move(view));
  }

  void handle_reject(State& state, const control::Reject& reject, FileEffects& effects) {
    if (auto found = state.sends.find(reject.transfer_id); found != state.sends.end()) {
      auto view = send_view(found->second, reject.transfer_id, "rejected", now());
      if (reject.reason != proto::kRejectedReason) view.error = reject.reason;
      state.sends.erase(found);
      effects.views.push_back(std::move(view));
      return;
    }
    if (auto pull = state.pulls.find(reject.transfer_id); pull != state.pulls.end()) {
      auto view = FileTransferView::make(reject.transfer_id, pull->second.name, 0, "receive", "failed");
      view.path = path_text(pull->second.folder);
      view.error = reject.reason == proto::kRejectedReason ? std::string(kDownloadRefusedText) : reject.reason;
      state.pulls.erase(pull);
      effects.views.push_back(std::move(view));
    }
  }

  void handle_cancel(State& state, const control::Cancel& cancel, FileEffects& effects) {
    const TimePoint at = now();
    auto view = FileTransferView::make(cancel.transfer_id, "", 0, "receive", "cancelled");
    if (auto found = state.sends.find(cancel.transfer_id); found != state.sends.end()) {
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

  void handle_complete(State& state, const control::Complete& complete, FileChannel& channel, FileEffects& effects,
                       std::vector<PendingAudit>& audits) {
    auto found = state.receives.find(complete.transfer_id);
    if (found == state.receives.end()) return;
    IncomingTransfer receive = std::move(found->second);
    state.receives.erase(found);
    const TimePoint at = now();
    auto view = receive_view(receive, complete.transfer_id, "completed", at);
    const std::string digest = receive.hasher.finish_hex();
    const bool verified =
        receive.progress.done() == receive.size && equal_ignoring_ascii_case(digest, complete.sha256_hex);
    if (!verified) {
      view.status = "failed";
      view.error = kIntegrityFailedText;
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
    view.path = path_text(receive.folder / *committed);
    view.bytes_done = receive.size;
    view.eta_secs = 0;
    audits.push_back(PendingAudit{channel.session_id(), audit_detail(view)});
    effects.views.push_back(std::move(view));
  }

  void pump(State& state, FileChannel& channel, FileEffects& effects, std::vector<PendingAudit>& audits) {
    std::vector<std::string> ids;
    for (const auto& [id, send] : state.sends) {
      if (send.accepted) ids.push_back(id);
    }
    for (const std::string& id : ids) pump_one(state, id, channel, effects, audits);
  }

  void pump_one(State& state, const std::string& id, FileChannel& channel, FileEffects& effects,
                std::vector<PendingAudit>& audits) {
    OutgoingTransfer& send = state.sends.at(id);
    const TimePoint at = now();
    if (send.acked >= send.size) {
      if (!send.digest) send.digest = send.hasher.finish_hex();
      auto frame = encode(control::Complete{id, *send.digest});
      // Completed only once the digest went out; otherwise try again next tick.
      if (!frame || !channel.send_message(*frame)) return;
      auto view = send_view(send, id, "completed", at);
      view.bytes_done = send.size;
      view.eta_secs = 0;
      audits.push_back(PendingAudit{channel.session_id(), audit_detail(view)});
      effects.views.push_back(std::move(view));
      state.sends.erase(id);
      return;
    }
    if (send.progress.done() > send.acked &&
        std::chrono::duration_cast<std::chrono::seconds>(at - send.last_ack) >= kResendAfter) {
      core::log_info("network", "dosya onayı gecikti, yeniden gönderiliyor",
                     {{"transfer", id}, {"acked", send.acked}});
      send.progress.set_done(send.acked);
      send.last_ack = at;
    }
    auto can_send = [&send] {
      const std::uint64_t done = send.progress.done();
      return done < send.size && send.acked <= done && done - send.acked < kSendWindowBytes;
    };
    if (!can_send()) return;

    auto file = platform::open_regular_for_read(send.path);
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
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(proto::kMaxChunkSize, send.size - offset));
      auto frame = proto::start_data_frame(id, offset, want);
      if (!frame) break;
      const std::span<std::uint8_t> room(frame->data() + proto::kDataHeaderSize, want);
      auto got = platform::read_at(file->get(), offset, room);
      if (!got || *got == 0) break;
      frame->resize(proto::kDataHeaderSize + *got);
      // The digest takes each byte once, in file order, before the frame is
      // given away; a resend repeats bytes it already holds.
      const std::span<const std::uint8_t> chunk(room.data(), *got);
      if (offset <= send.hashed_upto && send.hashed_upto < offset + *got) {
        send.hasher.update(chunk.subspan(static_cast<std::size_t>(send.hashed_upto - offset)));
        send.hashed_upto = offset + *got;
      }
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
};

FileTransfers::FileTransfers(FileStoreOptions options, ClockSource clock, SessionEventPoster audit)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(clock), std::move(audit))) {
  std::error_code ignored;
  std::filesystem::create_directories(impl_->options_.base_dir, ignored);
}

FileTransfers::~FileTransfers() = default;

bool FileTransfers::serves_files() const { return impl_->options_.serves_files; }
const std::filesystem::path& FileTransfers::base_dir() const { return impl_->options_.base_dir; }

std::expected<FileTransferView, FileError> FileTransfers::prepare_file_send(std::string_view transfer_id,
                                                                            const std::filesystem::path& path,
                                                                            bool by_remote) {
  auto candidate = inspect_send_file(path, by_remote ? &impl_->options_.protected_folders : nullptr);
  if (!candidate) return std::unexpected(candidate.error());
  auto state = impl_->state_.lock();
  if (!state) return std::unexpected(FileError::StoreLocked);
  const std::string id(transfer_id);
  impl_->register_send(**state, id, path, std::move(*candidate), by_remote);
  return send_view((*state)->sends.at(id), id, "pending", impl_->now());
}

std::expected<FrameAndView, FileError> FileTransfers::accept_offer(std::string_view transfer_id) {
  auto state = impl_->state_.lock();
  if (!state) return std::unexpected(FileError::StoreLocked);
  const std::string id(transfer_id);
  auto found = (*state)->offers.find(id);
  if (found == (*state)->offers.end()) return std::unexpected(FileError::OfferNotFound);
  const PendingOffer offer = std::move(found->second);
  (*state)->offers.erase(found);
  auto folder_fd = platform::open_folder(impl_->options_.base_dir);
  if (!folder_fd) return std::unexpected(io_error_kind(folder_fd.error()));
  return impl_->begin_receive(**state, id, offer.name, offer.size, std::move(*folder_fd), impl_->options_.base_dir,
                              false);
}

std::expected<std::vector<std::uint8_t>, FileError> FileTransfers::reject_offer(std::string_view transfer_id) {
  if (auto state = impl_->state_.lock()) (*state)->offers.erase(std::string(transfer_id));
  return encode_reject(transfer_id, proto::kRejectedReason);
}

std::expected<FrameAndView, FileError> FileTransfers::request_pull(std::string_view remote_path,
                                                                   const std::filesystem::path& local_folder) {
  const auto folder_info = platform::stat_path(local_folder);
  if (!folder_info || !S_ISDIR(folder_info->st_mode)) return std::unexpected(FileError::LocalFolderMissing);
  auto name = remote_file_name(remote_path);
  if (!name) return std::unexpected(FileError::InvalidFileName);
  const std::string id = new_transfer_id();
  auto frame = encode(control::Pull{id, std::string(remote_path)});
  if (!frame) return std::unexpected(frame.error());
  auto state = impl_->state_.lock();
  if (!state) return std::unexpected(FileError::StoreLocked);
  (*state)->pulls.insert_or_assign(id, PendingPull{local_folder, *name});
  auto view = FileTransferView::make(id, *name, 0, "receive", "pending");
  view.path = path_text(local_folder);
  return FrameAndView{std::move(*frame), std::move(view)};
}

std::expected<std::vector<std::uint8_t>, FileError> FileTransfers::cancel_transfer(std::string_view transfer_id) {
  const std::string id(transfer_id);
  if (auto state = impl_->state_.lock()) {
    (*state)->sends.erase(id);
    (*state)->offers.erase(id);
    (*state)->pulls.erase(id);
    (*state)->receives.erase(id);  // deletes the partial file
  }
  return encode(control::Cancel{id});
}

std::expected<std::vector<FileTransferView>, FileError> FileTransfers::list_transfers() {
  auto state = impl_->state_.lock();
  if (!state) return std::unexpected(FileError::StoreLocked);
  const TimePoint at = impl_->now();
  std::vector<FileTransferView> views;
  for (const auto& [id, offer] : (*state)->offers)
    views.push_back(FileTransferView::make(id, offer.name, offer.size, "receive", "offered"));
  for (const auto& [id, pull] : (*state)->pulls) {
    auto view = FileTransferView::make(id, pull.name, 0, "receive", "pending");
    view.path = path_text(pull.folder);
    views.push_back(std::move(view));
  }
  for (const auto& [id, send] : (*state)->sends)
    views.push_back(send_view(send, id, send.accepted ? "transferring" : "pending", at));
  for (const auto& [id, receive] : (*state)->receives) views.push_back(receive_view(receive, id, "transferring", at));
  return views;
}

FileEffects FileTransfers::dispatch_file_frame(std::span<const std::uint8_t> message, bool files_enabled,
                                               FileChannel& channel) {
  FileEffects effects;
  const proto::Rft1Kind kind = proto::rft1_frame_kind(message);
  if (kind == proto::Rft1Kind::Other) return effects;
  if (!files_enabled) {
    auto view = FileTransferView::make("", "", 0, "receive", "denied");
    view.error = kTransfersDisabledText;
    effects.views.push_back(std::move(view));
    return effects;
  }
  if (kind == proto::Rft1Kind::Data) {
    const auto chunk = proto::decode_data_frame(message);
    if (!chunk) return effects;
    auto state = impl_->state_.lock();
    if (state) impl_->handle_chunk(**state, *chunk, channel, effects);
    return effects;
  }

  auto decoded = proto::decode_control_frame(message);
  if (!decoded) return effects;
  const FileStoreOptions& options = impl_->options_;
  std::vector<PendingAudit> audits;

  // Work on the file system that the peer asked for happens before the store
  // is locked, so that a slow or hung folder never holds up the session.
  if (const auto* list = std::get_if<control::ListDir>(&*decoded)) {
    if (!options.serves_files) return effects;
    DirListing listing = read_peer_dir(list->path, options.roots, options.protected_folders);
    listing.request_id = list->request_id;
    effects.notices.emplace_back(RemoteBrowse{listing.path});
    if (auto frame = encode(control::DirListing{std::move(listing)})) (void)channel.send_message(*frame);
    return effects;
  }
  if (auto* listing = std::get_if<control::DirListing>(&*decoded)) {
    if (!options.serves_files) effects.notices.emplace_back(RemoteDir{std::move(listing->listing)});
    return effects;
  }
  std::optional<std::expected<SendCandidate, FileError>> pull_candidate;
  if (const auto* pull = std::get_if<control::Pull>(&*decoded)) {
    if (!options.serves_files || !proto::is_valid_transfer_id(pull->transfer_id)) return effects;
    pull_candidate = inspect_send_file(std::filesystem::path(pull->path), &options.protected_folders);
  }
  std::optional<std::expected<platform::UniqueFd, FileError>> destination;
  if (const auto* offer = std::get_if<control::Offer>(&*decoded); offer && offer->dest_dir && options.serves_files) {
    const std::filesystem::path folder(*offer->dest_dir);
    auto opened = options.protected_folders.covers(folder) ? platform::SysResult<platform::UniqueFd>(std::unexpected(ENOENT))
                                                           : platform::open_folder(folder);
    if (opened && options.protected_folders.covers_open(opened->get())) opened = std::unexpected(ENOENT);
    destination = opened ? std::expected<platform::UniqueFd, FileError>(std::move(*opened))
                         : std::unexpected(FileError::DestinationFolderMissing);
  }

  {
    auto state = impl_->state_.lock();
    if (!state) return effects;
    State& s = **state;
    std::visit(Overloaded{
                   [&](const control::Offer& m) { impl_->handle_offer(s, m, std::move(destination), channel, effects); },
                   [&](const control::Pull& m) { impl_->handle_pull(s, m, std::move(*pull_candidate), channel, effects); },
                   [&](const control::Accept& m) { impl_->handle_accept(s, m, effects); },
                   [&](const control::Reject& m) { impl_->handle_reject(s, m, effects); },
                   [&](const control::Cancel& m) { impl_->handle_cancel(s, m, effects); },
                   [&](const control::Complete& m) { impl_->handle_complete(s, m, channel, effects, audits); },
                   [&](const control::Progress& m) { impl_->handle_progress(s, m, effects); },
                   [](const control::ListDir&) {},
                   [](const control::DirListing&) {},
               },
               *decoded);
  }
  impl_->post(audits);
  return effects;
}

FileEffects FileTransfers::tick(FileChannel& channel, bool files_enabled) {
  FileEffects effects;
  if (!files_enabled) return effects;
  std::vector<PendingAudit> audits;
  {
    auto state = impl_->state_.lock();
    if (!state) return effects;
    impl_->pump(**state, channel, effects, audits);
  }
  impl_->post(audits);
  return effects;
}

std::vector<FileTransferView> FileTransfers::end_session() {
  std::vector<FileTransferView> views;
  auto state = impl_->state_.lock();
  if (!state) return views;
  State& s = **state;
  const TimePoint at = impl_->now();
  for (const auto& [id, send] : s.sends) views.push_back(send_view(send, id, "cancelled", at));
  for (const auto& [id, offer] : s.offers)
    views.push_back(FileTransferView::make(id, offer.name, offer.size, "receive", "cancelled"));
  for (const auto& [id, pull] : s.pulls) {
    auto view = FileTransferView::make(id, pull.name, 0, "receive", "cancelled");
    view.path = path_text(pull.folder);
    views.push_back(std::move(view));
  }
  for (const auto& [id, receive] : s.receives) views.push_back(receive_view(receive, id, "cancelled", at));
  s.sends.clear();
  s.offers.clear();
  s.pulls.clear();
  s.receives.clear();  // deletes the partial files
  return views;
}

std::string new_transfer_id() {
  proto::TransferIdBytes random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    // Nothing sensible goes on without randomness; the crypto code stops the
    // same way.
    std::fputs("random source failed\n", stderr);
    std::abort();
  }
  return proto::transfer_id_from_random(random);
}

std::expected<std::vector<std::uint8_t>, FileError> encode_offer(std::string_view transfer_id, std::string_view name,
                                                                 std::uint64_t size,
                                                                 std::optional<std::string> dest_dir) {
  return encode(control::Offer{std::string(transfer_id), std::string(name), size, std::move(dest_dir)});
}

std::expected<std::vector<std::uint8_t>, FileError> encode_reject(std::string_view transfer_id,
                                                                  std::string_view reason) {
  return encode(control::Reject{std::string(transfer_id), std::string(reason)});
}

std::string audit_detail(const FileTransferView& view) {
  const std::string name = sanitize_file_name(view.name).value_or("file");
  std::string transfer = view.transfer_id;
  if (transfer.size() > 8 && (static_cast<unsigned char>(transfer[8]) & 0xC0) != 0x80) transfer.resize(8);
  return "name=" + name + ";size=" + std::to_string(view.size) + ";direction=" + view.direction +
         ";status=" + view.status + ";transfer=" + transfer + ";by_remote=" + (view.by_remote ? "true" : "false");
}

std::shared_ptr<FileTransfers> create_transfer_store(const std::filesystem::path& data_dir, bool serves_files,
                                                     const std::vector<std::filesystem::path>& other_protected,
                                                     SessionEventPoster audit) {
  std::vector<std::filesystem::path> guarded = other_protected;
  guarded.push_back(data_dir);
  FileStoreOptions options{data_dir / "transfers", serves_files, ProtectedFolders(guarded), current_root_sources()};
  return std::make_shared<FileTransfers>(std::move(options), [] { return MonotonicClock::now(); },
                                         std::move(audit));
}

}  // namespace ty::desktop::files
