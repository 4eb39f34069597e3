#pragma once
// The private folders and files that packages are staged in.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "file_io.hpp"
#include "ty/update/update_error.hpp"

namespace ty::update::detail {

// Creates `folder` and its missing parents; the folder itself ends with mode
// 0700 and must be a real folder owned by this user (not a link).
[[nodiscard]] std::expected<void, UpdateError> make_private_folder(
    const std::filesystem::path& folder);

// A new file in `folder` under a unique hidden name, created exclusively with
// mode 0600. It is removed when the object goes away unless it was given its
// final name with commit().
class TemporaryFile {
 public:
  [[nodiscard]] static std::expected<TemporaryFile, UpdateError> create(
      const std::filesystem::path& folder, std::string_view final_name);
  TemporaryFile(TemporaryFile&& other) noexcept
      : fd_(std::move(other.fd_)),
        path_(std::move(other.path_)),
        final_path_(std::move(other.final_path_)),
        committed_(other.committed_) {
    other.path_.clear();
    other.committed_ = true;
  }
  TemporaryFile& operator=(TemporaryFile&&) noexcept = delete;
  ~TemporaryFile();

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  // Flushes the file to disk, closes it and renames it to its final name,
  // replacing a file of that name.
  [[nodiscard]] std::expected<std::filesystem::path, UpdateError> commit();

 private:
  TemporaryFile(UniqueFd fd, std::filesystem::path path, std::filesystem::path final_path)
      : fd_(std::move(fd)), path_(std::move(path)), final_path_(std::move(final_path)) {}

  UniqueFd fd_;
  std::filesystem::path path_;
  std::filesystem::path final_path_;
  bool committed_ = false;
};

}  // namespace ty::update::detail
