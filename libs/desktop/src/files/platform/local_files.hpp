#pragma once
// The file-system calls of the file-transfer engine on this platform: owned
// descriptors, opening without following a final link, positioned reads and
// writes, creating a file exclusively inside an open folder and giving it its
// final name without replacing anything.
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace ty::desktop::files::platform {

// An open file descriptor, closed when the object goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// Errors are errno values.
template <class T>
using SysResult = std::expected<T, int>;

// stat() following links, and lstat().
SysResult<struct stat> stat_path(const std::filesystem::path& path);
SysResult<struct stat> lstat_path(const std::filesystem::path& path);

// Opens a regular file for reading (never blocking on a FIFO or device); ENOENT
// style errors, EISDIR or EINVAL when it is not a regular file.
SysResult<UniqueFd> open_regular_for_read(const std::filesystem::path& path);
// Opens a folder (links along the path followed).
SysResult<UniqueFd> open_folder(const std::filesystem::path& path);

// The path the kernel reports for an open descriptor.
std::optional<std::filesystem::path> real_path_of(int fd);
// realpath(3); nothing when the path cannot be resolved.
std::optional<std::filesystem::path> real_path(const std::filesystem::path& path);

// Reads up to buffer.size() bytes at `offset`, retrying on EINTR.
SysResult<std::size_t> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> buffer);
// Writes all bytes at `offset`.
SysResult<void> write_all_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes);

// True when `name` exists in the folder (a link counts, whatever it points to).
bool exists_in(int folder_fd, const std::string& name);
// Creates `name` in the folder for reading and writing, failing when any entry
// of that name exists (links are never followed).
SysResult<UniqueFd> create_exclusive_in(int folder_fd, const std::string& name);
SysResult<void> set_length(int fd, std::uint64_t length);
// Renames `from` to `to` inside the folder; EEXIST when `to` exists.
SysResult<void> rename_no_replace_in(int folder_fd, const std::string& from, const std::string& to);
void remove_in(int folder_fd, const std::string& name);

}  // namespace ty::desktop::files::platform
