// Elevation on Linux: root is the administrator, and pkexec asks the user
// (through the desktop's polkit agent) before it runs the program as root.
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ty/desktop/app/elevation.hpp"

extern char** environ;

namespace ty::desktop::app {

namespace {

// pkexec's exit code when the user dismissed the authentication dialog.
constexpr int kDialogDismissed = 126;
constexpr auto kHandOverPoll = std::chrono::milliseconds(50);

std::filesystem::path own_program() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

// The kernel's short name of a process's program (at most 15 bytes).
std::string process_comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::string comm_of(const std::string& program) {
  return std::filesystem::path(program).filename().string().substr(0, 15);
}

}  // namespace

std::string to_string(RelaunchError error) {
  return error == RelaunchError::Declined ? "Yönetici izni verilmedi."
                                          : "Uygulama yönetici olarak başlatılamadı.";
}

bool is_elevated() {
  return ::geteuid() == 0;
}

std::expected<void, RelaunchError> relaunch_as_admin(const RelaunchPlan& plan) {
  const std::filesystem::path program = plan.program.empty() ? own_program() : plan.program;
  if (program.empty() || plan.launcher.empty()) {
    return std::unexpected(RelaunchError::LaunchFailed);
  }
  std::string launcher = plan.launcher;
  std::string target = program.string();
  std::vector<char*> argv = {launcher.data(), target.data(), nullptr};

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The new program starts with default signal handling, in a session of its own.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc =
      launcher.find('/') == std::string::npos
          ? posix_spawnp(&pid, launcher.c_str(), nullptr, &attributes, argv.data(), environ)
          : posix_spawn(&pid, launcher.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return std::unexpected(RelaunchError::LaunchFailed);

  // The helper either ends (refused, dismissed, failed) or replaces itself
  // with the program once the user agreed: its short name changes then.
  const std::string helper = comm_of(launcher);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == kDialogDismissed) {
        return std::unexpected(RelaunchError::Declined);
      }
      return std::unexpected(RelaunchError::LaunchFailed);
    }
    if (done < 0) return std::unexpected(RelaunchError::LaunchFailed);
    const std::string current = process_comm(pid);
    if (!current.empty() && current != helper) return {};
    std::this_thread::sleep_for(kHandOverPoll);
  }
}

}  // namespace ty::desktop::app
