// Finding and reading the local CA file.
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ty/core/logging/log.hpp"
#include "ty/core/text.hpp"
#include "ty/networking/tls_config.hpp"

namespace ty::networking {
namespace {

constexpr std::string_view kSecurityTarget = "security";

// The fallback files, relative to the working directory, in search order.
constexpr std::array<std::string_view, 3> kFallbackPaths = {
    "server/certs/local.crt", "certs/local.crt", "../certs/local.crt"};

// Closes a file descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::optional<std::string> read_all(int fd) {
  std::string text;
  std::array<char, 16384> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// Why a fallback file may not serve as a trust anchor, or nothing when it may.
std::optional<std::string_view> ownership_problem(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if (info.st_uid != ::geteuid() && info.st_uid != 0) return "owned by another user";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
  return std::nullopt;
}

// Reads a regular file as UTF-8 text. With `strict`, the file must also pass
// the ownership rules and must not be a symbolic link; a refusal is logged.
std::optional<std::string> read_ca_text(const std::filesystem::path& path, bool strict) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (strict) flags |= O_NOFOLLOW;
  FileDescriptor fd(::open(path.c_str(), flags));
  if (fd.get() < 0) {
    if (strict && errno == ELOOP) {
      core::log_warn(kSecurityTarget, "local CA file refused",
                     {{"path", path.string()}, {"reason", "symbolic link"}});
    }
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::nullopt;
  if (!S_ISREG(info.st_mode)) {
    if (strict) {
      core::log_warn(kSecurityTarget, "local CA file refused",
                     {{"path", path.string()}, {"reason", "not a regular file"}});
    }
    return std::nullopt;
  }
  if (strict) {
    if (auto problem = ownership_problem(info)) {
      core::log_warn(kSecurityTarget, "local CA file refused",
                     {{"path", path.string()}, {"reason", *problem}});
      return std::nullopt;
    }
  }
  auto text = read_all(fd.get());
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

}  // namespace

LocalCaSources LocalCaSources::from_process() {
  LocalCaSources sources;
  if (const char* value = std::getenv(std::string(kTlsCertEnv).c_str())) {
    std::string text(value);
    if (core::is_valid_utf8(text)) sources.env_value = std::move(text);
  }
  // An empty working directory leaves the fallback paths relative, so they
  // resolve against the process's working directory when opened.
  return sources;
}

std::optional<LocalCaFile> load_local_ca(const LocalCaSources& sources) {
  if (sources.env_value && core::is_valid_utf8(*sources.env_value)) {
    std::filesystem::path path(*sources.env_value);
    if (auto text = read_ca_text(path, /*strict=*/false)) {
      return LocalCaFile{std::move(path), std::move(*text), true};
    }
  }
  for (std::string_view relative : kFallbackPaths) {
    std::filesystem::path path = sources.working_directory / relative;
    if (auto text = read_ca_text(path, /*strict=*/true)) {
      return LocalCaFile{std::move(path), std::move(*text), false};
    }
  }
  return std::nullopt;
}

}  // namespace ty::networking
