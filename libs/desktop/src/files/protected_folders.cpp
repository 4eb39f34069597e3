/*
 * Decides whether a path or an open descriptor lies in one of a fixed list of folders. The
 * constructor resolves the folders once, and each query resolves its own side before comparing, so
 * links and ".." do not hide a match.
 */
#include "ty/desktop/files/protected_folders.hpp"

#include "files/platform/local_files.hpp"

namespace ty::desktop::files {
namespace {

std::filesystem::path absolute_lexical(const std::filesystem::path& path) {
  std::error_code error;
  auto absolute = std::filesystem::absolute(path, error);
  if (error) absolute = path;
  return absolute.lexically_normal();
}

bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto part = path.begin();
  // Compares whole components, so "/a/bc" is not within "/a/b", while the folder itself is.
  for (const auto& folder_part : folder) {
    if (folder_part.empty()) continue;
    if (part == path.end() || *part != folder_part) return false;
    ++part;
  }
  return true;
}

}  // namespace

ProtectedFolders::ProtectedFolders(const std::vector<std::filesystem::path>& folders) {
  for (const auto& folder : folders) {
    // An empty folder has no components and would match every path.
    if (folder.empty()) continue;
    const auto resolved = platform::real_path(folder);
    // A folder that cannot be resolved, such as one that does not exist, is kept in normalized
    // absolute form.
    folders_.push_back(resolved ? *resolved : absolute_lexical(folder));
  }
}

bool ProtectedFolders::covers_resolved(const std::filesystem::path& resolved) const {
  for (const auto& folder : folders_) {
    if (is_within(resolved, folder)) return true;
  }
  return false;
}

bool ProtectedFolders::covers(const std::filesystem::path& path) const {
  if (folders_.empty()) return false;
  const auto resolved = platform::real_path(path);
  return covers_resolved(resolved ? *resolved : absolute_lexical(path));
}

bool ProtectedFolders::covers_open(int fd) const {
  if (folders_.empty()) return false;
  const auto resolved = platform::real_path_of(fd);
  // A descriptor whose path is unknown counts as covered.
  return !resolved || covers_resolved(*resolved);
}

}  // namespace ty::desktop::files
