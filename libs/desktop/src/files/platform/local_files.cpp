/*
 * Wraps the POSIX and Linux file calls so that failures come back as errno values or an empty
 * optional, and descriptors close themselves. Calls that take a folder descriptor work relative to
 * that open folder, so they stay with it even if its path is renamed meanwhile. Exclusive creation
 * and renaming without replacement leave the check for an existing name to the kernel, in the same
 * step as the change.
 */
#include "files/platform/local_files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace ty::desktop::files::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the descriptor as closed, so a second reset or the destructor does not close a number
  // that may have been reused.
  fd_ = -1;
}

SysResult<struct stat> stat_path(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(errno);
  return info;
}

SysResult<struct stat> lstat_path(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(errno);
  return info;
}

SysResult<UniqueFd> open_regular_for_read(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return std::unexpected(errno);
  struct stat info {};
  // Checks the object that was opened, not the path, which could point elsewhere by now.
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno);
  if (S_ISDIR(info.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(info.st_mode)) return std::unexpected(EINVAL);
  return fd;
}

SysResult<UniqueFd> open_folder(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno);
  return fd;
}

std::optional<std::filesystem::path> real_path_of(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  // readlink cuts a long target silently, so a completely filled buffer counts as possibly
  // truncated and gives nothing.
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(length));
  if (target.front() != '/') return std::nullopt;  // "pipe:[..]", "anon_inode:..."
  return std::filesystem::path(target);
}

std::optional<std::filesystem::path> real_path(const std::filesystem::path& path) {
  // With a null buffer realpath allocates the result, which has to be released with free.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::nullopt;
  return std::filesystem::path(resolved.get());
}

SysResult<std::size_t> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    // May be fewer bytes than asked for, and 0 at the end of the file.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

SysResult<void> write_all_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    // A short write continues where it stopped: if 4 of 10 bytes at offset 100 were stored, the
    // next call writes 6 at offset 104.
    const ssize_t put = ::pwrite(fd, bytes.data() + written, bytes.size() - written,
                                 static_cast<off_t>(offset + written));
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // Without this, a write that makes no progress would loop forever.
    if (put == 0) return std::unexpected(EIO);
    written += static_cast<std::size_t>(put);
  }
  return {};
}

bool exists_in(int folder_fd, const std::string& name) {
  struct stat info {};
  // Every failure of fstatat reads as absent, so false is only a hint; the later create or rename
  // has the final word.
  return ::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

SysResult<UniqueFd> create_exclusive_in(int folder_fd, const std::string& name) {
  UniqueFd fd(
      ::openat(folder_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(errno);
  return fd;
}

SysResult<void> set_length(int fd, std::uint64_t length) {
  // Growing the file this way makes the unwritten part read as zeros, so its length says nothing
  // about how much has arrived.
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return std::unexpected(errno);
  return {};
}

SysResult<void> rename_no_replace_in(int folder_fd, const std::string& from,
                                     const std::string& to) {
  if (::renameat2(folder_fd, from.c_str(), folder_fd, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Saved at once, since later calls may overwrite errno.
  const int error = errno;
  // EINVAL comes from a file system that lacks the flag, ENOSYS from a kernel that lacks the call;
  // other errors, EEXIST among them, are final.
  if (error != EINVAL && error != ENOSYS) return std::unexpected(error);
  // A file system without RENAME_NOREPLACE: a hard link fails on an existing
  // name just as well.
  if (::linkat(folder_fd, from.c_str(), folder_fd, to.c_str(), 0) != 0)
    return std::unexpected(errno);
  ::unlinkat(folder_fd, from.c_str(), 0);
  return {};
}

void remove_in(int folder_fd, const std::string& name) {
  ::unlinkat(folder_fd, name.c_str(), 0);
}

}  // namespace ty::desktop::files::platform
