#pragma once
// Small POSIX file helpers of the update: an owned descriptor, whole-file
// reads with a cap, and copying a descriptor's bytes while hashing them.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "ty/update/update_error.hpp"

namespace ty::update::detail {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

std::error_code last_error();

// Opens a file for reading; with `no_follow` a symbolic link in the last
// component is refused. The result must be a regular file.
[[nodiscard]] std::expected<UniqueFd, UpdateError> open_regular_file(
    const std::filesystem::path& path, bool no_follow);

// The whole file, at most `max_bytes` (a longer file is an Io error of the
// kind "FileTooLarge").
[[nodiscard]] std::expected<std::string, UpdateError> read_file_capped(
    const std::filesystem::path& path, std::size_t max_bytes);

// Writes all of `bytes`; false with errno set on failure.
[[nodiscard]] bool write_all(int fd, std::span<const std::uint8_t> bytes);

// Running SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  // nullopt when OpenSSL failed at any step.
  [[nodiscard]] std::optional<std::array<std::uint8_t, 32>> finish();

 private:
  void* ctx_;
  bool ok_ = false;
};

// Reads `from` to its end, passing each piece to `piece`; a false from
// `piece` stops with the error it left in errno.
[[nodiscard]] std::expected<void, std::error_code> for_each_piece(
    int from, const std::function<bool(std::span<const std::uint8_t>)>& piece);

}  // namespace ty::update::detail
