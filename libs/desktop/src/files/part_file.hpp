#pragma once
// A received file while it is being written: created exclusively under a
// hidden temporary name inside the target folder (held open), and deleted when
// the object goes away unless it was given its final name first. A transfer
// that is interrupted, cancelled or fails verification therefore never leaves
// anything under a real name.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "files/platform/local_files.hpp"
#include "ty/desktop/files/file_error.hpp"

namespace ty::desktop::files {

class PartFile {
 public:
  // Creates the temporary file in the open folder and sets it to `size` bytes.
  static std::expected<PartFile, FileError> create(platform::UniqueFd folder, std::uint64_t size);

  PartFile(PartFile&& other) noexcept = default;
  PartFile& operator=(PartFile&& other) noexcept;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() { discard(); }

  // Writes all bytes at `offset`; the errno value on failure.
  std::expected<void, int> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);

  // Gives the file the name `preferred`, or "stem (1).ext" ... "stem (999).ext"
  // when that is taken; never replaces an existing entry. Returns the name used.
  std::expected<std::string, FileError> commit(const std::string& preferred);

  // Deletes the temporary file (nothing when committed or already gone).
  void discard();

 private:
  PartFile(platform::UniqueFd folder, std::string name, platform::UniqueFd file)
      : folder_(std::move(folder)), name_(std::move(name)), file_(std::move(file)) {}

  platform::UniqueFd folder_;
  std::string name_;  // empty once committed or discarded
  platform::UniqueFd file_;
};

// The first of `preferred`, "stem (1).ext", ... "stem (999).ext" that no entry
// of the open folder has; nothing when all are taken.
std::optional<std::string> free_name_in(int folder_fd, const std::string& preferred);

// "stem (i).ext" for a name: "rapor.pdf" -> "rapor (1).pdf", "arsiv.tar.gz" ->
// "arsiv.tar (1).gz", "notes" -> "notes (1)".
std::string numbered_name(const std::string& name, unsigned number);

}  // namespace ty::desktop::files
