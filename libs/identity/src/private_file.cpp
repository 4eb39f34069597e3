/*
 * Writes private files completely before they get their final name. The bytes go to a temporary
 * file beside the target, which is flushed and closed before its path is returned. The caller then
 * links or renames it and calls sync_parent_folder, in that order.
 */
#include "private_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "ty/crypto/crypto.hpp"

namespace ty::identity {

int UniqueFd::close() {
  const int result = fd_ >= 0 ? ::close(fd_) : 0;
  // Marks the descriptor as gone, so the destructor does not close it again.
  fd_ = -1;
  return result;
}

std::expected<std::filesystem::path, int> write_private_temp_file(
    const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 8> suffix{};
  ty::crypto::fill_random(suffix);
  std::filesystem::path temp = target;
  temp += ".tmp-" + core::encode_hex(suffix);
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(errno);
  // Takes the error by value, so errno is read before unlink can change it.
  auto fail = [&](int error) {
    ::unlink(temp.c_str());
    return std::unexpected(error);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  return temp;
}

void sync_parent_folder(const std::filesystem::path& target) {
  const std::filesystem::path folder =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace ty::identity
