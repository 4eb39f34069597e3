#pragma once
// The record of one transfer that the file commands return and the
// "file-transfer" event carries.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ty/protocol/files/file_control.hpp"

namespace ty::desktop::files {

struct FileTransferView {
  std::string transfer_id;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t bytes_done = 0;
  std::string direction;  // "send" or "receive"
  std::string status;     // "pending", "offered", "transferring", "completed", "cancelled",
                          // "rejected", "denied", "failed"
  std::uint64_t speed_bps = 0;
  std::uint64_t eta_secs = 0;
  std::optional<std::string> path;
  std::optional<std::string> error;
  bool by_remote = false;

  // A view with nothing done, no path, no error, not started by the peer.
  static FileTransferView make(std::string transfer_id, std::string name, std::uint64_t size,
                               std::string direction, std::string status);

  bool operator==(const FileTransferView&) const = default;
};

// {"transferId","name","size","bytesDone","direction","status","speedBps",
//  "etaSecs","path","error","byRemote"} in that order; path and error null
// when absent.
std::string write_transfer_view_json(const FileTransferView& view);

// What handling a message produced for the user interface besides views: the
// peer listed one of our folders ("remote-browse" with the path), or a listing
// we asked for arrived ("remote-dir").
struct RemoteBrowse {
  std::string path;
  bool operator==(const RemoteBrowse&) const = default;
};
struct RemoteDir {
  protocol::files::DirListing listing;
  bool operator==(const RemoteDir&) const = default;
};
using FileUiNotice = std::variant<RemoteBrowse, RemoteDir>;

// Everything one inbound message or one tick produced, to be emitted in order
// (views first, then notices) after the store is released.
struct FileEffects {
  std::vector<FileTransferView> views;
  std::vector<FileUiNotice> notices;
};

// Delivers one named event with its JSON payload to the user interface.
using FileEventEmitter =
    std::function<void(std::string_view event, const std::string& payload_json)>;

// Emits the effects in order: each view as "file-transfer", then each notice,
// RemoteBrowse as "remote-browse" (the path as a JSON string) and RemoteDir as
// "remote-dir" (the listing).
void emit_file_effects(const FileEventEmitter& emit, const FileEffects& effects);

}  // namespace ty::desktop::files
