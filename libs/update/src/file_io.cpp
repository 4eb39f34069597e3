/*
 * Wraps POSIX descriptors and OpenSSL's SHA-256 for the code that reads, copies and hashes
 * packages. for_each_piece is the common read loop: it hands each block to a callback, and
 * read_file_capped builds on it. Failures pass between the loop, write_all and the callbacks
 * through errno, so it has to be read before another call can overwrite it.
 */
#include "file_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

namespace ty::update::detail {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // With -1 stored, a second reset() or the destructor does not close a number that may by then
  // belong to another file.
  fd_ = -1;
}

std::error_code last_error() {
  return {errno, std::generic_category()};
}

std::expected<UniqueFd, UpdateError> open_regular_file(const std::filesystem::path& path,
                                                       bool no_follow) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  if (no_follow) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return std::unexpected(UpdateError::io(last_error(), "open " + path.string()));
  struct stat info {};
  // Checks the open descriptor rather than the path, so the answer concerns the very file that
  // will be read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(UpdateError::io(last_error(), "stat " + path.string()));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(UpdateError::io(std::make_error_code(std::errc::is_a_directory),
                                           path.string() + " is not a regular file"));
  }
  return fd;
}

std::expected<std::string, UpdateError> read_file_capped(const std::filesystem::path& path,
                                                         std::size_t max_bytes) {
  auto fd = open_regular_file(path, false);
  if (!fd) return std::unexpected(fd.error());
  std::string text;
  auto read = for_each_piece(fd->get(), [&](std::span<const std::uint8_t> piece) {
    // text never grows beyond max_bytes, so the subtraction cannot wrap. With a cap of 100 and 90
    // bytes read, a piece of 10 fits and one of 11 is refused before it is appended.
    if (piece.size() > max_bytes - text.size()) {
      errno = EFBIG;
      return false;
    }
    text.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  });
  if (!read) {
    // EFBIG set by the callback comes back as the loop's error and marks the cap.
    if (read.error().value() == EFBIG) {
      return std::unexpected(UpdateError::io_custom(
          IoErrorKind::FileTooLarge,
          path.string() + " is larger than " + std::to_string(max_bytes) + " bytes"));
    }
    return std::unexpected(UpdateError::io(read.error(), "read " + path.string()));
  }
  return text;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than asked; the loop goes on with the remainder, and an empty
    // input succeeds without a call.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ != nullptr &&
        EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (ok_) {
    // After one failure ok_ stays false, later pieces are skipped and finish() gives nullopt, so
    // update() needs no result of its own.
    ok_ = EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) == 1;
  }
}

std::optional<std::array<std::uint8_t, 32>> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (!ok_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest.data(), &length) != 1 ||
      length != digest.size()) {
    return std::nullopt;
  }
  // The context is finalised, so a second finish() gives nullopt and further updates do nothing.
  ok_ = false;
  return digest;
}

std::expected<void, std::error_code> for_each_piece(
    int from, const std::function<bool(std::span<const std::uint8_t>)>& piece) {
  std::array<std::uint8_t, 64 * 1024> buffer{};
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // End of file. An empty file gets here without the callback ever running.
    if (n == 0) return {};
    // The span points into the reused buffer, so a callback must copy what it wants to keep.
    if (!piece(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)))) {
      return std::unexpected(last_error());
    }
  }
}

}  // namespace ty::update::detail
