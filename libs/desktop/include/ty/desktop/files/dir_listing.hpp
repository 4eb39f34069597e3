#pragma once
// Folder listings of this machine: the starting list (the user's folders and
// the mounted file systems) and the entries of one folder, at most 1,500,
// folders first and then by name compared in full Unicode lower case.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ty/desktop/files/file_error.hpp"
#include "ty/desktop/files/protected_folders.hpp"
#include "ty/protocol/files/file_control.hpp"

namespace ty::desktop::files {

using protocol::files::DirEntry;
using protocol::files::DirListing;

inline constexpr std::size_t kMaxListingEntries = 1500;

// Where the starting list comes from.
struct RootSources {
  // The user's home folder; its Desktop, Documents and Downloads come first.
  std::optional<std::filesystem::path> home;
  // The mount table; mount points under /media, /run/media and /mnt are listed
  // after "/".
  std::filesystem::path mount_table = "/proc/self/mounts";
};

// The home folder from $HOME and the live mount table.
RootSources current_root_sources();

// A blank path gives the starting list; anything else one folder's entries.
// Never fails: a folder that cannot be read gives its I/O text in `error`.
DirListing read_local_dir(std::string_view path, const RootSources& roots);

// The same for a folder the peer asked for: a folder inside a protected one,
// or reached through a link into one, reads as not found.
DirListing read_peer_dir(std::string_view path, const RootSources& roots,
                         const ProtectedFolders& guard);

DirEntry root_entry(std::string name, std::string path);

// Folders first; then names in full Unicode lower case (root locale), byte by
// byte in UTF-8, a prefix first.
bool compare_dir_entries(const DirEntry& a, const DirEntry& b);

// Sorts with compare_dir_entries, keeping the order of entries that compare
// equal (lower-cases each name once).
void sort_dir_entries(std::vector<DirEntry>& entries);

// The encoded ListDir {request_id, path} control frame.
std::expected<std::vector<std::uint8_t>, FileError> list_dir_request(std::string_view request_id,
                                                                     std::string_view path);

}  // namespace ty::desktop::files
