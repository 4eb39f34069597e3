/*
 * Builds the listing of one folder or, for a blank path, a starting list of home folders and
 * mounted roots. The local and the peer variant share read_folder(); only the peer one brings a
 * guard, which is asked about the path before opening and about the open descriptor after it.
 * Entries are then read through that same descriptor and sorted, folders first. Failures to open
 * or read a folder travel as text inside the listing, beside its path and parent.
 */
#include "ty/desktop/files/dir_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <numeric>

#include "files/platform/local_files.hpp"
#include "files/platform/mount_roots.hpp"
#include "ty/core/text.hpp"
#include "ty/desktop/files/file_names.hpp"

namespace ty::desktop::files {
namespace {

struct CloseCaseMap {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};
using CaseMap = std::unique_ptr<UCaseMap, CloseCaseMap>;

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The root locale: "I" lowers to "i" whatever the user's language.
CaseMap root_case_map() {
  UErrorCode status = U_ZERO_ERROR;
  CaseMap map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
  // Without a map, lower_case() returns names unchanged and the sort goes by their plain bytes.
  if (U_FAILURE(status)) map.reset();
  return map;
}

std::string lower_case(UCaseMap* map, std::string_view text) {
  if (map == nullptr || text.empty()) return std::string(text);
  // Lowercasing can lengthen UTF-8: U+0130 takes two bytes and its lower case three. Ten of them
  // are 20 bytes, get a buffer of 28 and need 30, so the first attempt overflows, reports 30, and
  // the second one fits.
  std::string out(text.size() + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Reset for each attempt, because ICU functions do nothing when they are handed a status that
    // already holds an error.
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                             static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::string(text);
}

std::uint64_t modified_ms(const struct stat& info) {
  // The result is unsigned, so times before 1970 become 0. Otherwise 5 s and 250,000,000 ns give
  // 5250.
  if (info.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
}

std::string last_component_text(const std::filesystem::path& path) {
  std::filesystem::path trimmed = path;
  // "/home/user/" has no file name, so its parent "/home/user" supplies "user". For "/" the name
  // stays empty and the whole path is shown instead.
  if (!trimmed.has_filename()) trimmed = trimmed.parent_path();
  const auto name = trimmed.filename();
  return name.empty() ? path_text(path) : path_text(name);
}

DirListing starting_list(const RootSources& roots) {
  DirListing listing;
  if (roots.home) {
    for (const char* folder : {"Desktop", "Documents", "Downloads"}) {
      const auto path = *roots.home / folder;
      // The usual folders are offered only where they exist as folders. This list is not sorted
      // afterwards, so the order of the calls here is the order shown.
      const auto info = platform::stat_path(path);
      if (info && S_ISDIR(info->st_mode))
        listing.entries.push_back(root_entry(folder, path_text(path)));
    }
    listing.entries.push_back(root_entry(last_component_text(*roots.home), path_text(*roots.home)));
  }
  for (const std::string& mount : platform::mounted_roots(roots.mount_table))
    listing.entries.push_back(root_entry(display_text(mount), display_text(mount)));
  return listing;
}

// The folder's path as shown: the trimmed text without separators at its end
// (the root stays "/").
std::string folder_text(std::string_view trimmed) {
  std::string text(trimmed);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::optional<std::string> parent_text(const std::string& folder) {
  const auto parent = std::filesystem::path(folder).parent_path();
  // The parent of "/" is "/" itself and that of a bare name like "data" is empty; neither gives a
  // folder to go up to.
  if (parent.empty() || parent == std::filesystem::path(folder)) return std::nullopt;
  return path_text(parent);
}

void read_entries(platform::UniqueFd folder_fd, const std::string& folder, DirListing& listing) {
  DIR* stream = ::fdopendir(folder_fd.get());
  if (stream == nullptr) {
    listing.error = io_error_text(errno);
    return;
  }
  // fdopendir takes the descriptor over only on success. Releasing it earlier would leak it on
  // failure; keeping it would close it twice, as closedir closes it too.
  folder_fd.release();
  std::unique_ptr<DIR, CloseDir> dir(stream);
  const std::filesystem::path base(folder);
  while (const dirent* item = ::readdir(dir.get())) {
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // Looks the name up in the open folder, not through the path. A symbolic link is described as
    // itself, so a link to a folder is not listed as a folder. An entry that vanished since
    // readdir is skipped.
    if (::fstatat(::dirfd(dir.get()), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Tested only once a further entry is known to exist, so a folder with exactly the maximum is
    // not marked as truncated. Which entries are kept follows the order of readdir, since sorting
    // comes later.
    if (listing.entries.size() == kMaxListingEntries) {
      listing.truncated = true;
      break;
    }
    const bool is_dir = S_ISDIR(info.st_mode);
    listing.entries.push_back(
        DirEntry{display_text(name), path_text(base / std::string(name)), is_dir,
                 is_dir ? 0 : static_cast<std::uint64_t>(info.st_size), modified_ms(info)});
  }
  sort_dir_entries(listing.entries);
}

DirListing read_folder(std::string_view path, const RootSources& roots,
                       const ProtectedFolders* guard) {
  const std::string_view trimmed = core::trim_white_space(path);
  if (trimmed.empty()) return starting_list(roots);
  DirListing listing;
  const std::string folder = folder_text(trimmed);
  listing.path = display_text(folder);
  listing.parent = parent_text(folder);
  // A covered folder is reported as not found, and the reply does not say that it is protected.
  if (guard != nullptr && guard->covers(folder)) {
    listing.error = file_error_text(FileError::NotFound);
    return listing;
  }
  auto fd = platform::open_folder(folder);
  if (!fd) {
    listing.error = io_error_text(fd.error());
    return listing;
  }
  // The path's text does not show where a symbolic link leads. The descriptor stands for the
  // folder that was really opened, and it is the one read below, so a path changed in between
  // makes no difference.
  if (guard != nullptr && guard->covers_open(fd->get())) {
    listing.error = file_error_text(FileError::NotFound);
    return listing;
  }
  read_entries(std::move(*fd), folder, listing);
  return listing;
}

}  // namespace

RootSources current_root_sources() {
  RootSources roots;
  // An unset or empty HOME leaves the home folder out of the starting list.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') roots.home = home;
  return roots;
}

DirListing read_local_dir(std::string_view path, const RootSources& roots) {
  return read_folder(path, roots, nullptr);
}

DirListing read_peer_dir(std::string_view path, const RootSources& roots,
                         const ProtectedFolders& guard) {
  return read_folder(path, roots, &guard);
}

DirEntry root_entry(std::string name, std::string path) {
  return DirEntry{std::move(name), std::move(path), true, 0, 0};
}

// Must keep the same order as sort_dir_entries(), which repeats the rule with prepared keys. This
// one opens a case map on each call, which is costly for long lists.
bool compare_dir_entries(const DirEntry& a, const DirEntry& b) {
  if (a.is_dir != b.is_dir) return a.is_dir;
  const CaseMap map = root_case_map();
  return lower_case(map.get(), a.name) < lower_case(map.get(), b.name);
}

void sort_dir_entries(std::vector<DirEntry>& entries) {
  const CaseMap map = root_case_map();
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const DirEntry& entry : entries) keys.push_back(lower_case(map.get(), entry.name));
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts positions rather than entries, so keys[i] keeps belonging to entries[i]. Names that
  // differ only in case, such as "A" and "a", compare equal and stay in the order they came in.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
    return keys[a] < keys[b];
  });
  std::vector<DirEntry> sorted;
  sorted.reserve(entries.size());
  // Each position occurs once in the order, so no entry is moved from twice.
  for (std::size_t index : order) sorted.push_back(std::move(entries[index]));
  entries = std::move(sorted);
}

// Only builds the frame; sending it is left to the caller. Whatever the reason for an encoding
// failure, the caller sees FrameUnwritable.
std::expected<std::vector<std::uint8_t>, FileError> list_dir_request(std::string_view request_id,
                                                                     std::string_view path) {
  auto frame = protocol::files::encode_control_frame(
      protocol::files::control::ListDir{std::string(request_id), std::string(path)});
  if (!frame) return std::unexpected(FileError::FrameUnwritable);
  return std::move(*frame);
}

}  // namespace ty::desktop::files
