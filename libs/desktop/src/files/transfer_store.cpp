/*
 * Implements the store's public calls, which share one State behind one lock. Local commands
 * change the maps and return a view, a frame for the caller to send, or both, while
 * dispatch_file_frame and tick work directly on the channel they are given. An incoming control
 * message is decoded, has its path checks done without the lock, passes enter_session and then
 * reaches its handler; tick takes the same session check before it pumps the accepted sends. Audit
 * entries are collected under the lock and posted after its release.
 */
#include "ty/desktop/files/transfer_store.hpp"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "files/store_state.hpp"
#include "ty/desktop/files/file_names.hpp"
#include "ty/protocol/files/transfer_id.hpp"

namespace ty::desktop::files {

std::expected<Bytes, FileError> encode(const proto::FileControl& message) {
  auto frame = proto::encode_control_frame(message);
  if (!frame) return std::unexpected(FileError::FrameUnwritable);
  return std::move(*frame);
}

// For answers such as Reject, where the store's state does not depend on delivery; code that must
// know the outcome calls encode and send_message itself.
void send_control(FileChannel& channel, const proto::FileControl& message) {
  if (auto frame = encode(message)) (void)channel.send_message(*frame);
}

namespace {

// The last non-empty segment of a path on the peer, split at both slashes.
std::optional<std::string> remote_file_name(std::string_view remote_path) {
  std::string_view last;
  std::size_t start = 0;
  // Runs one step past the end so that the end closes the last segment like a slash does.
  // "/home/docs/" gives "docs", because the empty segment after the final slash does not replace
  // it.
  for (std::size_t i = 0; i <= remote_path.size(); ++i) {
    if (i == remote_path.size() || remote_path[i] == '/' || remote_path[i] == '\\') {
      if (i > start) last = remote_path.substr(start, i - start);
      start = i + 1;
    }
  }
  if (last.empty()) return std::nullopt;
  return sanitize_file_name(last);
}

// Joins several lambdas into one visitor, so std::visit picks the one for the message's type; a
// control message type without a lambda fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

FileTransfers::FileTransfers(FileStoreOptions options, ClockSource clock, SessionEventPoster audit)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(clock), std::move(audit))) {
  // A failure here is not reported; it shows when accept_offer tries to open the folder.
  std::error_code ignored;
  std::filesystem::create_directories(impl_->options_.base_dir, ignored);
}

FileTransfers::~FileTransfers() = default;

bool FileTransfers::serves_files() const {
  return impl_->options_.serves_files;
}
const std::filesystem::path& FileTransfers::base_dir() const {
  return impl_->options_.base_dir;
}

// Checks the file before taking the lock, then records it as pending. The session stays empty
// because no peer has accepted yet, which lets the send outlive a change of session. The protected
// folders apply only when the peer asked for the file, not to a local choice.
std::expected<FileTransferView, FileError> FileTransfers::prepare_file_send(
    std::string_view transfer_id, const std::filesystem::path& path, bool by_remote) {
  auto candidate =
      inspect_send_file(path, by_remote ? &impl_->options_.protected_folders : nullptr);
  if (!candidate) return std::unexpected(candidate.error());
  auto state = impl_->state_.lock();
  if (!state) return std::unexpected(FileError::StoreLocked);
  const std::string id(transfer_id);
  impl_->register_send(**state, id, path, std::move(*candidate), by_remote, {});
  return send_view((*state)->sends.at(id), id, "pending", impl_->now());
}

std::expected<FrameAndView, FileError> FileTransfers::accept_offer(std::string_view transfer_id) {
  auto state = impl_->state_.lock();
  if (!state) return std::unexpected(FileError::StoreLocked);
  const std::string id(transfer_id);
  auto found = (*state)->offers.find(id);
  if (found == (*state)->offers.end()) return std::unexpected(FileError::OfferNotFound);
  // Moved out and erased under the same lock, so an offer can be accepted only once. Its session
  // goes along to begin_receive, which keeps the transfer tied to the peer that made the offer.
  const PendingOffer offer = std::move(found->second);
  (*state)->offers.erase(found);
  auto folder_fd = platform::open_folder(impl_->options_.base_dir);
  if (!folder_fd) return std::unexpected(io_error_kind(folder_fd.error()));
  return impl_->begin_receive(**state, id, offer.name, offer.size, std::move(*folder_fd),
                              impl_->options_.base_dir, false, offer.session);
}

std::expected<std::vector<std::uint8_t>, FileError> FileTransfers::reject_offer(
    std::string_view transfer_id) {
  // An unknown id or an unavailable lock does not stop the answer: the reject frame is returned
  // either way.
  if (auto state = impl_->state_.lock()) (*state)->offers.erase(std::string(transfer_id));
  return encode_reject(transfer_id, proto::kRejectedReason);
}

// Notes a download the peer is asked for and returns the Pull frame for the caller to send. The
// record keeps the local folder, which is not part of the message to the peer.
std::expected<FrameAndView, FileError> FileTransfers::request_pull(
    std::string_view remote_path, const std::filesystem::path& local_folder) {
  const auto folder_info = platform::stat_path(local_folder);
  if (!folder_info || !S_ISDIR(folder_info->st_mode))
    return std::unexpected(FileError::LocalFolderMissing);
  auto name = remote_file_name(remote_path);
  if (!name) return std::unexpected(FileError::InvalidFileName);
  const std::string id = new_transfer_id();
  // Encoded before the pull is recorded, so a request that cannot be encoded leaves no pending
  // entry behind.
  auto frame = encode(control::Pull{id, std::string(remote_path)});
  if (!frame) return std::unexpected(frame.error());
  auto state = impl_->state_.lock();
  if (!state) return std::unexpected(FileError::StoreLocked);
  (*state)->pulls.insert_or_assign(id, PendingPull{local_folder, *name});
  // The size is 0 because it is not known yet; it arrives with the peer's Offer.
  auto view = FileTransferView::make(id, *name, 0, "receive", "pending");
  view.path = path_text(local_folder);
  return FrameAndView{std::move(*frame), std::move(view)};
}

// The caller need not know what kind of transfer the id names: it is erased from all four maps,
// and erasing a missing key does nothing. The Cancel frame is returned even if nothing was found.
std::expected<std::vector<std::uint8_t>, FileError> FileTransfers::cancel_transfer(
    std::string_view transfer_id) {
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
  // One time for the whole list, so that speeds and remaining times are measured at the same
  // moment.
  const TimePoint at = impl_->now();
  std::vector<FileTransferView> views;
  // The maps are unordered, so entries come grouped by kind but in no fixed order within a group.
  for (const auto& [id, offer] : (*state)->offers)
    views.push_back(FileTransferView::make(id, offer.name, offer.size, "receive", "offered"));
  for (const auto& [id, pull] : (*state)->pulls) {
    auto view = FileTransferView::make(id, pull.name, 0, "receive", "pending");
    view.path = path_text(pull.folder);
    views.push_back(std::move(view));
  }
  for (const auto& [id, send] : (*state)->sends)
    views.push_back(send_view(send, id, send.accepted ? "transferring" : "pending", at));
  for (const auto& [id, receive] : (*state)->receives)
    views.push_back(receive_view(receive, id, "transferring", at));
  return views;
}

FileEffects FileTransfers::dispatch_file_frame(std::span<const std::uint8_t> message,
                                               bool files_enabled, FileChannel& channel) {
  FileEffects effects;
  const proto::Rft1Kind kind = proto::rft1_frame_kind(message);
  if (kind == proto::Rft1Kind::Other) return effects;
  if (!files_enabled) {
    // The frame has not been decoded at this point, so the view carries no id or name.
    auto view = FileTransferView::make("", "", 0, "receive", "denied");
    view.error = kTransfersDisabledText;
    effects.views.push_back(std::move(view));
    return effects;
  }
  if (kind == proto::Rft1Kind::Data) {
    const auto chunk = proto::decode_data_frame(message);
    if (!chunk) return effects;
    auto state = impl_->state_.lock();
    if (!state) return effects;
    // A frame from a session already replaced ends here, before it can touch the transfers of the
    // current one.
    if (!impl_->enter_session(**state, channel.session_id(), effects)) return effects;
    impl_->handle_chunk(**state, *chunk, channel, effects);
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
    // Takes its copy of the path before the listing is moved into the reply below.
    effects.notices.emplace_back(RemoteBrowse{listing.path});
    if (auto frame = encode(control::DirListing{std::move(listing)}))
      (void)channel.send_message(*frame);
    return effects;
  }
  if (auto* listing = std::get_if<control::DirListing>(&*decoded)) {
    // Only the side that does not serve files browses the other, so a serving store drops listings
    // sent to it.
    if (!options.serves_files) effects.notices.emplace_back(RemoteDir{std::move(listing->listing)});
    return effects;
  }
  std::optional<std::expected<SendCandidate, FileError>> pull_candidate;
  if (const auto* pull = std::get_if<control::Pull>(&*decoded)) {
    // Leaving here means that any Pull that gets as far as the visitor has pull_candidate filled,
    // which its handler dereferences unchecked.
    if (!options.serves_files || !proto::is_valid_transfer_id(pull->transfer_id)) return effects;
    pull_candidate =
        inspect_send_file(std::filesystem::path(pull->path), &options.protected_folders);
  }
  std::optional<std::expected<platform::UniqueFd, FileError>> destination;
  // Without a folder named by the peer, or when this side serves no files, the destination stays
  // empty, which handle_offer can tell apart from a folder that would not open.
  if (const auto* offer = std::get_if<control::Offer>(&*decoded);
      offer && offer->dest_dir && options.serves_files) {
    const std::filesystem::path folder(*offer->dest_dir);
    // The folder is checked twice: by its path before opening, and by its descriptor afterwards,
    // since a link can lead into a protected folder under another name. Both cases end as
    // DestinationFolderMissing, the same as a folder that does not exist.
    auto opened = options.protected_folders.covers(folder)
                      ? platform::SysResult<platform::UniqueFd>(std::unexpected(ENOENT))
                      : platform::open_folder(folder);
    if (opened && options.protected_folders.covers_open(opened->get()))
      opened = std::unexpected(ENOENT);
    destination = opened ? std::expected<platform::UniqueFd, FileError>(std::move(*opened))
                         : std::unexpected(FileError::DestinationFolderMissing);
  }

  {
    // The block around this lock ends before the audits are posted, because post calls out of the
    // store and must run with the lock released.
    auto state = impl_->state_.lock();
    if (!state) return effects;
    State& s = **state;
    if (!impl_->enter_session(s, channel.session_id(), effects)) return effects;
    std::visit(Overloaded{
                   [&](const control::Offer& m) {
                     impl_->handle_offer(s, m, std::move(destination), channel, effects);
                   },
                   [&](const control::Pull& m) {
                     impl_->handle_pull(s, m, std::move(*pull_candidate), channel, effects);
                   },
                   [&](const control::Accept& m) {
                     impl_->handle_accept(s, m, channel.session_id(), effects);
                   },
                   [&](const control::Reject& m) { impl_->handle_reject(s, m, effects); },
                   [&](const control::Cancel& m) { impl_->handle_cancel(s, m, effects); },
                   [&](const control::Complete& m) {
                     impl_->handle_complete(s, m, channel, effects, audits);
                   },
                   [&](const control::Progress& m) { impl_->handle_progress(s, m, effects); },
                   [](const control::ListDir&) {},
                   [](const control::DirListing&) {},
               },
               *decoded);
  }
  impl_->post(audits);
  return effects;
}

// While files are disabled nothing is sent and the session is not entered, so transfers stay as
// they are.
FileEffects FileTransfers::tick(FileChannel& channel, bool files_enabled) {
  FileEffects effects;
  if (!files_enabled) return effects;
  std::vector<PendingAudit> audits;
  {
    auto state = impl_->state_.lock();
    if (!state) return effects;
    if (!impl_->enter_session(**state, channel.session_id(), effects)) return effects;
    impl_->pump(**state, channel, effects, audits);
  }
  impl_->post(audits);
  return effects;
}

// Cancels everything in the store whatever session it belongs to, including sends no peer has
// accepted and pulls still waiting. The views are built first because clearing the maps destroys
// the records they are made from.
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
  for (const auto& [id, receive] : s.receives)
    views.push_back(receive_view(receive, id, "cancelled", at));
  s.sends.clear();
  s.offers.clear();
  s.pulls.clear();
  s.receives.clear();  // deletes the partial files
  // A stream thread of the ended session that is still on its way out finds
  // nothing to do.
  impl_->retire_current_session(s);
  return views;
}

std::string new_transfer_id() {
  proto::TransferIdBytes random{};
  // RAND_bytes returns 1 only on success; on any other result the buffer must not be used for an
  // id.
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    // Nothing sensible goes on without randomness; the crypto code stops the
    // same way.
    std::fputs("random source failed\n", stderr);
    std::abort();
  }
  return proto::transfer_id_from_random(random);
}

std::expected<std::vector<std::uint8_t>, FileError> encode_offer(
    std::string_view transfer_id, std::string_view name, std::uint64_t size,
    std::optional<std::string> dest_dir) {
  return encode(
      control::Offer{std::string(transfer_id), std::string(name), size, std::move(dest_dir)});
}

std::expected<std::vector<std::uint8_t>, FileError> encode_reject(std::string_view transfer_id,
                                                                  std::string_view reason) {
  return encode(control::Reject{std::string(transfer_id), std::string(reason)});
}

std::string audit_detail(const FileTransferView& view) {
  const std::string name = sanitize_file_name(view.name).value_or("file");
  std::string transfer = view.transfer_id;
  // Shortens the id to 8 bytes, so "0123456789ab" becomes "01234567". If the ninth byte continues
  // a UTF-8 character, the cut would split it and the id stays whole.
  if (transfer.size() > 8 && (static_cast<unsigned char>(transfer[8]) & 0xC0) != 0x80)
    transfer.resize(8);
  return "name=" + name + ";size=" + std::to_string(view.size) + ";direction=" + view.direction +
         ";status=" + view.status + ";transfer=" + transfer +
         ";by_remote=" + (view.by_remote ? "true" : "false");
}

std::shared_ptr<FileTransfers> create_transfer_store(
    const std::filesystem::path& data_dir, bool serves_files,
    const std::vector<std::filesystem::path>& other_protected, SessionEventPoster audit) {
  std::vector<std::filesystem::path> guarded = other_protected;
  // The store's own data folder joins the protected ones, so the checks on paths named by a peer
  // apply to it too.
  guarded.push_back(data_dir);
  FileStoreOptions options{data_dir / "transfers", serves_files, ProtectedFolders(guarded),
                           current_root_sources()};
  // A monotonic clock keeps speeds and the resend timer unaffected when the system time is
  // changed.
  return std::make_shared<FileTransfers>(
      std::move(options), [] { return MonotonicClock::now(); }, std::move(audit));
}

}  // namespace ty::desktop::files
