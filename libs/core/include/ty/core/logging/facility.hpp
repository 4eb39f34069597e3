#pragma once
// The logging facility: three append-only JSON-lines files (the role log,
// network.log and security.log), chosen per event by log_category, behind one
// level filter, with a plain-text copy of every event on the error stream.
//
// init_logging builds one and installs it for the whole process. Tests build
// their own over a temporary directory and either emit into it directly or
// route their thread's events to it with LogFacilityScope.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ty/core/errors.hpp"
#include "ty/core/logging/category.hpp"
#include "ty/core/logging/level_filter.hpp"
#include "ty/core/logging/log.hpp"

namespace ty::core {

// Size-bound log files: a file that would pass max_file_bytes with the next line
// is renamed to "<name>.1" (older copies move up to "<name>.<keep_files>", the
// oldest is dropped) and a new file is started. 0 keeps every file growing.
struct LogRotation {
  std::uint64_t max_file_bytes = 0;
  unsigned keep_files = 3;
};

struct LogFacilityOptions {
  // Where the plain-text copy goes; -1 for none. The descriptor is borrowed
  // and must stay open while the facility lives.
  int text_copy_fd = 2;
  // Terminal colour codes in the text copy.
  bool text_colours = false;
  LogRotation rotation{};
};

// Colours on unless NO_COLOR is set to a non-empty value.
[[nodiscard]] bool text_colours_from_environment();

class LogFacility {
  struct Key;

 public:
  // Opens (creating when missing, never truncating) "<role>.log",
  // "network.log" and "security.log" in `logs_dir`, which must exist. A file
  // that cannot be opened gives LogDirectory with its path.
  [[nodiscard]] static std::expected<std::shared_ptr<LogFacility>, CoreError> open(
      const std::filesystem::path& logs_dir, std::string_view role_name, LevelFilter filter,
      LogFacilityOptions options);

  // Use open(); only this class can make the key.
  LogFacility(Key, LevelFilter filter, LogFacilityOptions options);
  ~LogFacility();
  LogFacility(const LogFacility&) = delete;
  LogFacility& operator=(const LogFacility&) = delete;

  [[nodiscard]] bool enabled(LogLevel level, std::string_view target) const;

  // Writes one event that passes the filter to its category's file (one
  // write call per line) and to the text copy. Safe from any thread; a write
  // that fails drops the event for that output only.
  void emit(LogLevel level, std::string_view target, std::string_view message,
            const std::vector<LogField>& fields);

  const std::filesystem::path& file_path(LogCategory category) const;

 private:
  struct Key {
    explicit Key() = default;
  };
  struct File {
    std::filesystem::path path;
    int fd = -1;
    std::uint64_t size = 0;  // bytes in the file, for rotation
    std::mutex mutex;
  };
  // Moves the full file aside and opens a new one; the caller holds file.mutex.
  void rotate_locked(File& file);

  LevelFilter filter_;
  LogFacilityOptions options_;
  std::array<File, 3> files_;  // indexed by LogCategory
};

// Installs the process-wide facility. Only the first call succeeds; later
// calls return false and change nothing.
[[nodiscard]] bool install_log_facility(std::shared_ptr<LogFacility> facility);

// While it lives, the events emitted on the constructing thread go to
// `facility` instead of the process-wide one. Scopes nest.
class LogFacilityScope {
 public:
  explicit LogFacilityScope(LogFacility& facility);
  ~LogFacilityScope();
  LogFacilityScope(const LogFacilityScope&) = delete;
  LogFacilityScope& operator=(const LogFacilityScope&) = delete;

 private:
  LogFacility* previous_;
};

}  // namespace ty::core
