#pragma once
// The records of the transfer store and the engine that works on them, shared
// by the sending half (sending.cpp), the receiving half (receiving.cpp) and the
// store's public face (transfer_store.cpp).
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "files/part_file.hpp"
#include "files/platform/local_files.hpp"
#include "ty/core/guarded_mutex.hpp"
#include "ty/desktop/files/sha256_stream.hpp"
#include "ty/desktop/files/transfer_store.hpp"
#include "ty/protocol/files/file_control.hpp"

namespace ty::desktop::files {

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
  // The session whose peer took part; empty until the peer accepted.
  std::string session;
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
  std::string session;  // the session whose peer sends the file
};

struct PendingOffer {
  std::string name;
  std::uint64_t size = 0;
  std::string session;  // the session whose peer offered it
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

FileTransferView send_view(const OutgoingTransfer& t, const std::string& id, std::string status,
                           TimePoint now);
FileTransferView receive_view(const IncomingTransfer& t, const std::string& id, std::string status,
                              TimePoint now);
std::expected<Bytes, FileError> encode(const proto::FileControl& message);
// Sends a control message; whether it went out is not looked at.
void send_control(FileChannel& channel, const proto::FileControl& message);
// Checks a local file for sending; `guard` is given when the peer asked for it.
std::expected<SendCandidate, FileError> inspect_send_file(const std::filesystem::path& path,
                                                          const ProtectedFolders* guard);

// Sessions remembered as ended, so that a late call over one of their
// channels is recognised.
inline constexpr std::size_t kRememberedEndedSessions = 16;

struct FileTransfers::State {
  std::unordered_map<std::string, OutgoingTransfer> sends;
  std::unordered_map<std::string, IncomingTransfer> receives;
  std::unordered_map<std::string, PendingOffer> offers;
  std::unordered_map<std::string, PendingPull> pulls;
  // The session whose channel was used last, and the latest ones before it.
  std::string current_session;
  std::deque<std::string> ended_sessions;

  std::size_t peer_transfers() const {
    const auto remote_sends = std::count_if(
        sends.begin(), sends.end(), [](const auto& entry) { return entry.second.by_remote; });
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

  // Called with no lock held.
  void post(const std::vector<PendingAudit>& audits) const {
    if (!audit_) return;
    for (const PendingAudit& audit : audits)
      audit_(audit.session_id, "file.transfer", audit.detail);
  }

  // Sending (sending.cpp).
  void register_send(State& state, const std::string& id, const std::filesystem::path& path,
                     SendCandidate candidate, bool by_remote, std::string session);
  // Transfers that a peer took part in belong to that peer's session: once
  // another session's channel is in use they are dropped (partial files
  // deleted) and shown as cancelled, so nothing meant for one peer goes to
  // the next. False for the channel of a session that has already been
  // replaced (a stream thread on its way out): its caller does nothing.
  bool enter_session(State& state, const std::string& session, FileEffects& effects);
  void retire_current_session(State& state);
  void handle_pull(State& state, const control::Pull& pull,
                   std::expected<SendCandidate, FileError> candidate, FileChannel& channel,
                   FileEffects& effects);
  void handle_accept(State& state, const control::Accept& accept, const std::string& session,
                     FileEffects& effects);
  void handle_progress(State& state, const control::Progress& progress, FileEffects& effects);
  void handle_reject(State& state, const control::Reject& reject, FileEffects& effects);
  void pump(State& state, FileChannel& channel, FileEffects& effects,
            std::vector<PendingAudit>& audits);
  void pump_one(State& state, const std::string& id, FileChannel& channel, FileEffects& effects,
                std::vector<PendingAudit>& audits);

  // Receiving (receiving.cpp).
  std::expected<FrameAndView, FileError> begin_receive(State& state, const std::string& id,
                                                       const std::string& name, std::uint64_t size,
                                                       platform::UniqueFd folder_fd,
                                                       const std::filesystem::path& folder,
                                                       bool by_remote, std::string session);
  void begin_receive_and_accept(State& state, const std::string& id, const std::string& name,
                                std::uint64_t size,
                                std::expected<platform::UniqueFd, FileError> folder_fd,
                                const std::filesystem::path& folder, bool by_remote,
                                FileChannel& channel, FileEffects& effects);
  void handle_chunk(State& state, const proto::FileChunk& chunk, FileChannel& channel,
                    FileEffects& effects);
  void handle_offer(State& state, const control::Offer& offer,
                    std::optional<std::expected<platform::UniqueFd, FileError>> destination,
                    FileChannel& channel, FileEffects& effects);
  void handle_cancel(State& state, const control::Cancel& cancel, FileEffects& effects);
  void handle_complete(State& state, const control::Complete& complete, FileChannel& channel,
                       FileEffects& effects, std::vector<PendingAudit>& audits);
};

}  // namespace ty::desktop::files
