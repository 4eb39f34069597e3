/*
 * Keeps a file under a random temporary name until commit renames it, and removes it otherwise.
 * The open folder descriptor and the temporary name are the shared state: creating, renaming and
 * deleting all go through that descriptor, and a non-empty name means there is still a file to
 * delete. Writes must come before commit, which closes the file.
 */
#include "files/part_file.hpp"

#include <openssl/rand.h>

#include <cerrno>

#include "ty/core/hex.hpp"

namespace ty::desktop::files {
namespace {

constexpr unsigned kMaxNumber = 999;

std::string temporary_name() {
  std::uint8_t random[8] = {};
  if (RAND_bytes(random, sizeof random) != 1) {
    // Fall back on the clock; the exclusive create still refuses any clash.
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    for (std::size_t i = 0; i < sizeof random; ++i)
      random[i] = static_cast<std::uint8_t>(ticks >> (i * 8));
  }
  // The leading dot hides the file from ordinary listings.
  return ".tessary-" + core::encode_hex(std::span<const std::uint8_t>(random, sizeof random)) +
         ".part";
}

}  // namespace

std::string numbered_name(const std::string& name, unsigned number) {
  const std::filesystem::path path(name);
  std::string stem = path.stem().string();
  const std::string extension = path.extension().string();
  if (stem.empty()) stem = "file";
  return stem + " (" + std::to_string(number) + ")" + extension;
}

// The answer holds only for the moment of the check; commit tests again when it renames.
std::optional<std::string> free_name_in(int folder_fd, const std::string& preferred) {
  if (!platform::exists_in(folder_fd, preferred)) return preferred;
  for (unsigned i = 1; i <= kMaxNumber; ++i) {
    std::string candidate = numbered_name(preferred, i);
    if (!platform::exists_in(folder_fd, candidate)) return candidate;
  }
  return std::nullopt;
}

std::expected<PartFile, FileError> PartFile::create(platform::UniqueFd folder, std::uint64_t size) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string name = temporary_name();
    auto file = platform::create_exclusive_in(folder.get(), name);
    if (!file) {
      // Only a name clash is worth another random name. The folder is moved away only after a
      // successful create, so it is still open for the next attempt.
      if (file.error() == EEXIST) continue;
      return std::unexpected(io_error_kind(file.error()));
    }
    PartFile part(std::move(folder), std::move(name), std::move(*file));
    if (auto sized = platform::set_length(part.file_.get(), size); !sized)
      return std::unexpected(io_error_kind(sized.error()));  // `part` deletes the file
    return part;
  }
  return std::unexpected(FileError::Io);
}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
  if (this != &other) {
    // Deletes the file this object held so far, which needs the old folder and name, so it must
    // come before they are overwritten.
    discard();
    folder_ = std::move(other.folder_);
    name_ = std::move(other.name_);
    other.name_.clear();
    file_ = std::move(other.file_);
  }
  return *this;
}

std::expected<void, int> PartFile::write_at(std::uint64_t offset,
                                            std::span<const std::uint8_t> bytes) {
  return platform::write_all_at(file_.get(), offset, bytes);
}

std::expected<std::string, FileError> PartFile::commit(const std::string& preferred) {
  file_.reset();
  for (unsigned i = 0; i <= kMaxNumber; ++i) {
    std::string candidate = i == 0 ? preferred : numbered_name(preferred, i);
    // This check merely saves a rename; the rename itself decides. If "a (1).pdf" was preferred
    // but has been taken since, the next candidate is "a (1) (1).pdf".
    if (i > 0 && platform::exists_in(folder_.get(), candidate)) continue;
    auto renamed = platform::rename_no_replace_in(folder_.get(), name_, candidate);
    if (renamed) {
      // From here on the destructor has nothing to delete. On a failed commit the name stays set,
      // so the temporary file is still removed.
      name_.clear();
      return candidate;
    }
    if (renamed.error() != EEXIST) return std::unexpected(io_error_kind(renamed.error()));
  }
  return std::unexpected(FileError::NoFreeName);
}

void PartFile::discard() {
  file_.reset();
  // A moved-from object has an invalid folder descriptor, so it cannot delete the file its
  // successor owns.
  if (folder_.valid() && !name_.empty()) platform::remove_in(folder_.get(), name_);
  name_.clear();
}

}  // namespace ty::desktop::files
