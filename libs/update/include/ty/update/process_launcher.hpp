#pragma once
// Starting an installer as a process of its own that outlives the program.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

namespace ty::update {

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts `program` with `args` (each passed as one argument, never through
  // a shell) detached from this process, and returns once it has started
  // without waiting for it. A program that cannot be started is an error.
  [[nodiscard]] virtual std::expected<void, std::error_code> launch_detached(
      const std::filesystem::path& program, std::span<const std::string> args) const = 0;
};

// The launcher of this platform. On POSIX systems: a double fork (the
// intermediate child is reaped at once, so no zombie is left), the
// installer in a new session, every descriptor above 2 closed, the
// standard streams inherited, and a failed exec reported back.
class DetachedProcessLauncher final : public ProcessLauncher {
 public:
  [[nodiscard]] std::expected<void, std::error_code> launch_detached(
      const std::filesystem::path& program, std::span<const std::string> args) const override;
};

}  // namespace ty::update
