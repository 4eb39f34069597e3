#include "ty/core/logging/facility.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "logging/line_format.hpp"
#include "ty/core/time.hpp"

namespace ty::core {

namespace {

// One write call for the whole line, so that concurrent writers (other
// threads, or another process appending to the same file) never interleave
// inside a line. A short or failed write drops the rest of the line.
void write_line(int fd, std::string_view line) {
  ssize_t written;
  do {
    written = ::write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
}

// The error stream is shared by every facility of the process.
std::mutex& text_copy_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

bool text_colours_from_environment() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || *no_color == '\0';
}

LogFacility::LogFacility(Key, LevelFilter filter, LogFacilityOptions options)
    : filter_(std::move(filter)), options_(options) {}

LogFacility::~LogFacility() {
  for (auto& file : files_) {
    if (file.fd >= 0) ::close(file.fd);
  }
}

std::expected<std::shared_ptr<LogFacility>, CoreError> LogFacility::open(
    const std::filesystem::path& logs_dir, std::string_view role_name, LevelFilter filter,
    LogFacilityOptions options) {
  auto facility = std::make_shared<LogFacility>(Key{}, std::move(filter), options);
  const std::string names[] = {std::string(role_name) + ".log", "network.log", "security.log"};
  for (std::size_t i = 0; i < facility->files_.size(); ++i) {
    auto& file = facility->files_[i];
    file.path = logs_dir / names[i];
    // Owner-only: the logs hold device and session details.
    file.fd = ::open(file.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (file.fd < 0) {
      // The files opened so far are closed with the facility.
      return std::unexpected(
          CoreError::log_directory(file.path, std::error_code(errno, std::generic_category())));
    }
    struct stat info {};
    if (::fstat(file.fd, &info) == 0) file.size = static_cast<std::uint64_t>(info.st_size);
  }
  return facility;
}

bool LogFacility::enabled(LogLevel level, std::string_view target) const {
  return filter_.enabled(level, target);
}

const std::filesystem::path& LogFacility::file_path(LogCategory category) const {
  return files_[static_cast<std::size_t>(category)].path;
}

void LogFacility::rotate_locked(File& file) {
  const unsigned keep = options_.rotation.keep_files;
  auto numbered = [&file](unsigned n) {
    auto name = file.path;
    name += "." + std::to_string(n);
    return name;
  };
  std::error_code ignored;
  if (keep == 0) {
    std::filesystem::remove(file.path, ignored);
  } else {
    for (unsigned n = keep; n > 1; --n)
      std::filesystem::rename(numbered(n - 1), numbered(n), ignored);
    std::filesystem::rename(file.path, numbered(1), ignored);
  }
  const int fresh = ::open(file.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fresh < 0) return;  // keep writing to the old descriptor (its file was renamed)
  ::close(file.fd);
  file.fd = fresh;
  file.size = 0;
}

void LogFacility::emit(LogLevel level, std::string_view target, std::string_view message,
                       const std::vector<LogField>& fields) {
  if (!filter_.enabled(level, target)) return;
  const std::string timestamp = format_rfc3339_micros(std::chrono::system_clock::now());

  auto& file = files_[static_cast<std::size_t>(log_category(target))];
  const std::string line = detail::json_log_line(timestamp, level, target, message, fields);
  {
    std::lock_guard lock(file.mutex);
    const auto limit = options_.rotation.max_file_bytes;
    if (limit > 0 && file.size > 0 && file.size + line.size() > limit) rotate_locked(file);
    if (file.fd >= 0) {
      write_line(file.fd, line);
      file.size += line.size();
    }
  }

  if (options_.text_copy_fd >= 0) {
    const std::string text =
        detail::text_log_line(timestamp, level, target, message, fields, options_.text_colours);
    std::lock_guard lock(text_copy_mutex());
    write_line(options_.text_copy_fd, text);
  }
}

}  // namespace ty::core
