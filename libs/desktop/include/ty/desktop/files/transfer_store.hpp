#pragma once
// The transfer store of the process: files this side sends, files it receives,
// offers that wait for the local user and downloads the local user requested.
//
// Commands (main thread) call prepare_file_send, accept_offer, reject_offer,
// request_pull, cancel_transfer and list_transfers, then send the returned
// frame themselves. The session's stream thread hands every inbound "RFT1"
// message to dispatch_file_frame and calls tick once per loop round; both
// return what to show, to be emitted after the call returns.
//
// Sending: after the peer's Accept, each tick sends up to four chunks of
// 200,000 bytes while fewer than 1,600,000 bytes are unacknowledged, feeding the
// SHA-256 as it goes; without a new acknowledgement for 5 s it rewinds to the
// acknowledged offset. Once everything is acknowledged it sends Complete with
// the digest. Receiving: chunks are written strictly in order into a file
// created under a temporary name in the target folder; each one is
// acknowledged; on Complete the size and digest are checked and only then the
// file gets its final (numbered when taken) name.
//
// Locks: the store has one mutex, held for short sections. Folder reads and
// the inspection of a requested file happen before it is taken, the audit
// post after it is released; messages sent while it is held go through the
// channel, which takes its own lock inside (store before channel, never the
// other way round).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ty/desktop/files/dir_listing.hpp"
#include "ty/desktop/files/file_channel.hpp"
#include "ty/desktop/files/file_error.hpp"
#include "ty/desktop/files/protected_folders.hpp"
#include "ty/desktop/files/transfer_progress.hpp"
#include "ty/desktop/files/transfer_view.hpp"

namespace ty::desktop::files {

inline constexpr std::size_t kChunksPerTick = 4;
inline constexpr std::uint64_t kSendWindowBytes = 1'600'000;
inline constexpr std::chrono::seconds kResendAfter{5};
// Transfers the peer may have open at once: waiting offers, receives and
// downloads served for it. Further offers and pulls are refused.
inline constexpr std::size_t kMaxPeerTransfers = 32;
// A receiver that failed this many times to write the chunk at its position
// gives up and tells the sender.
inline constexpr unsigned kMaxWriteFailures = 4;

struct FileStoreOptions {
  // Where offers the local user accepts are saved.
  std::filesystem::path base_dir;
  // True in the client role: answers listings and pulls, takes uploads into a
  // folder the peer names.
  bool serves_files = false;
  ProtectedFolders protected_folders;
  RootSources roots;
};

// A frame to send with the view that goes with it.
struct FrameAndView {
  std::vector<std::uint8_t> frame;
  FileTransferView view;
};

class FileTransfers {
 public:
  // Creates the base folder (and its parents) when missing; a failure is
  // ignored. `audit` receives one "file.transfer" event per completed
  // transfer; it may be empty.
  FileTransfers(FileStoreOptions options, ClockSource clock, SessionEventPoster audit);
  ~FileTransfers();
  FileTransfers(const FileTransfers&) = delete;
  FileTransfers& operator=(const FileTransfers&) = delete;

  bool serves_files() const;
  const std::filesystem::path& base_dir() const;

  // Checks a local file and registers it under the id as a pending send.
  std::expected<FileTransferView, FileError> prepare_file_send(std::string_view transfer_id,
                                                               const std::filesystem::path& path,
                                                               bool by_remote);
  // Takes a waiting offer into base_dir: the Accept frame and the
  // "transferring" view.
  std::expected<FrameAndView, FileError> accept_offer(std::string_view transfer_id);
  // Drops a waiting offer (if any): the Reject "rejected" frame.
  std::expected<std::vector<std::uint8_t>, FileError> reject_offer(std::string_view transfer_id);
  // Asks for the peer's file at `remote_path` into `local_folder`: the Pull
  // frame and the "pending" view.
  std::expected<FrameAndView, FileError> request_pull(std::string_view remote_path,
                                                      const std::filesystem::path& local_folder);
  // Forgets the transfer in every role (a partly received file is deleted):
  // the Cancel frame.
  std::expected<std::vector<std::uint8_t>, FileError> cancel_transfer(std::string_view transfer_id);
  // Offers, downloads, sends and receives, in that order.
  std::expected<std::vector<FileTransferView>, FileError> list_transfers();

  // One inbound "RFT1" message. With the file switch off, every file message
  // yields a "denied" view and nothing else.
  FileEffects dispatch_file_frame(std::span<const std::uint8_t> message, bool files_enabled,
                                  FileChannel& channel);
  // One round of the sending pump. With the file switch off nothing is sent.
  FileEffects tick(FileChannel& channel, bool files_enabled);

  // The session ended: every unfinished transfer is dropped (partial files
  // deleted) so that nothing carries over to the next session's peer. The
  // "cancelled" views are returned; nothing is sent.
  //
  // Even without this call, a transfer that a peer took part in (an offer it
  // made, a file it accepted or sends, a download served for it) belongs to
  // that peer's session: the first tick or message over a channel of another
  // session drops it the same way and returns its "cancelled" view.
  std::vector<FileTransferView> end_session();

 private:
  struct State;
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// A fresh version-4 identifier from the system's random source.
std::string new_transfer_id();

// The Offer frame {id, name, size, destination folder when given}.
std::expected<std::vector<std::uint8_t>, FileError> encode_offer(
    std::string_view transfer_id, std::string_view name, std::uint64_t size,
    std::optional<std::string> dest_dir);
std::expected<std::vector<std::uint8_t>, FileError> encode_reject(std::string_view transfer_id,
                                                                  std::string_view reason);

// "name=..;size=..;direction=..;status=..;transfer=<first 8 of id>;by_remote=.."
std::string audit_detail(const FileTransferView& view);

// The store of a role: base folder "transfers" in the data folder; the data
// folder, `other_protected` folders and the home-based roots as given.
std::shared_ptr<FileTransfers> create_transfer_store(
    const std::filesystem::path& data_dir, bool serves_files,
    const std::vector<std::filesystem::path>& other_protected, SessionEventPoster audit);

}  // namespace ty::desktop::files
