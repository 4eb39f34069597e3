#pragma once
// Folders that the peer may never reach through a listing, a download or an
// upload destination: the program's own data, configuration and log folders
// and the folder of the data-protection key. A path is checked by its real
// path (links resolved), and an opened file or folder again by what was
// actually opened, so that a link swapped in between cannot lead inside.
#include <filesystem>
#include <vector>

namespace ty::desktop::files {

class ProtectedFolders {
 public:
  ProtectedFolders() = default;
  // Folders that do not exist (yet) are kept by their absolute lexical form.
  explicit ProtectedFolders(const std::vector<std::filesystem::path>& folders);

  // True when `path` (resolved) is one of the folders or lies inside one. A
  // path that cannot be resolved is judged by its absolute lexical form.
  bool covers(const std::filesystem::path& path) const;
  // The same for an open file descriptor (judged by what the kernel says it is).
  bool covers_open(int fd) const;

  bool empty() const { return folders_.empty(); }

 private:
  bool covers_resolved(const std::filesystem::path& resolved) const;
  std::vector<std::filesystem::path> folders_;
};

}  // namespace ty::desktop::files
