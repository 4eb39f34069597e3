/*
 * Prepares owner-only folders and gives files their final name only once they are complete.
 * TemporaryFile::create opens a hidden file in the target folder, its descriptor takes the
 * content, and commit syncs, closes and renames it. Until commit succeeds, the destructor deletes
 * the file.
 */
#include "staging.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ty::update::detail {

std::expected<void, UpdateError> make_private_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(UpdateError::io(error, "create " + folder.string()));
  // The owner check and the chmod below go through this descriptor, so they act on the folder
  // opened here even if the path is replaced meanwhile.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(UpdateError::io(last_error(), "open " + folder.string()));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(UpdateError::io(last_error(), "stat " + folder.string()));
  }
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(UpdateError::io(std::make_error_code(std::errc::permission_denied),
                                           folder.string() + " belongs to another user"));
  }
  // The mask includes the setuid, setgid and sticky bits, so a folder with mode 02700 is also
  // reset to 0700.
  if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return std::unexpected(UpdateError::io(last_error(), "chmod " + folder.string()));
  }
  return {};
}

std::expected<TemporaryFile, UpdateError> TemporaryFile::create(const std::filesystem::path& folder,
                                                                std::string_view final_name) {
  // mkostemp overwrites the six X characters in place, so afterwards the string holds the real
  // name. Sharing the folder with the final name keeps the later rename on one file system.
  std::string pattern = (folder / ("." + std::string(final_name) + ".XXXXXX")).string();
  // mkostemp creates the file exclusively with mode 0600.
  UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(UpdateError::io(last_error(), "create in " + folder.string()));
  return TemporaryFile(std::move(fd), std::filesystem::path(pattern),
                       folder / std::string(final_name));
}

TemporaryFile::~TemporaryFile() {
  // A moved-from object has an empty path and counts as committed, so only the new owner removes
  // the file.
  if (committed_ || path_.empty()) return;
  fd_.reset();
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

std::expected<std::filesystem::path, UpdateError> TemporaryFile::commit() {
  // Syncing before the rename keeps the final name from pointing at content that has not reached
  // the disk. After any failure here committed_ stays false and the destructor cleans up.
  if (::fsync(fd_.get()) != 0) {
    return std::unexpected(UpdateError::io(last_error(), "sync " + path_.string()));
  }
  fd_.reset();
  if (::rename(path_.c_str(), final_path_.c_str()) != 0) {
    return std::unexpected(UpdateError::io(last_error(), "rename to " + final_path_.string()));
  }
  committed_ = true;
  return final_path_;
}

}  // namespace ty::update::detail
