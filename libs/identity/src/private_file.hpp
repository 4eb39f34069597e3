#pragma once
// Files only their owner may read, written so that a crash never leaves half of one.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

namespace ty::identity {

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { close(); }
  int get() const { return fd_; }
  // 0, or -1 with errno set.
  int close();

 private:
  int fd_;
};

// Writes the bytes into a new mode-0600 file with a random name beside
// `target` and flushes it to disk. Gives the temporary path, or the errno of
// the failure (nothing is left behind then). The caller renames or links it
// into place and removes it on failure.
[[nodiscard]] std::expected<std::filesystem::path, int> write_private_temp_file(
    const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// Flushes the folder that holds `target`, so that a rename or link into it lasts.
void sync_parent_folder(const std::filesystem::path& target);

}  // namespace ty::identity
