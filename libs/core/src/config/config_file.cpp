/*
 * Turns an optional path into text ready for parsing, or into an error that describe() can put
 * into words. Without a regular file at the path the built-in text is used, but once such a file
 * is found its failures are reported, so a broken file is never silently replaced by the built-in
 * settings.
 */
#include "config/config_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "ty/core/text.hpp"

namespace ty::core::detail {

namespace {

struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string describe(const ConfigFileError& error) {
  const std::string reason = error.source ? std::generic_category().message(error.source.value())
                                          : "stream did not contain valid UTF-8";
  return error.path.string() + " (" + reason + ")";
}

std::expected<ConfigSource, ConfigFileError> choose_config_source(
    const std::optional<std::filesystem::path>& path, std::string_view builtin_text,
    std::string_view builtin_label) {
  std::error_code status_error;
  // The error_code overload answers false for a failed lookup instead of throwing, which sends
  // that case to the built-in text as well.
  if (!path || !std::filesystem::is_regular_file(*path, status_error)) {
    return ConfigSource{std::string(builtin_text), std::string(builtin_label)};
  }

  const FileDescriptor file{::open(path->c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    return std::unexpected(ConfigFileError{*path, {errno, std::generic_category()}});
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return std::unexpected(ConfigFileError{*path, {errno, std::generic_category()}});
    }
  }
  // Checked only once the text is complete, because a character of several bytes may be split
  // between two reads of the buffer.
  if (!is_valid_utf8(text)) {
    return std::unexpected(ConfigFileError{*path, {}});
  }
  return ConfigSource{std::move(text), path->string()};
}

}  // namespace ty::core::detail
