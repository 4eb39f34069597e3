// Detached process start on POSIX systems: fork an intermediate child that
// starts a new session, forks the installer and exits at once; the parent
// reaps the intermediate, so the installer is adopted by init (or the
// nearest subreaper) and never becomes our zombie. A close-on-exec pipe
// carries the errno of a failed fork or exec back to the parent; EOF on it
// means the installer's exec succeeded.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "file_io.hpp"
#include "ty/update/process_launcher.hpp"

extern char** environ;

namespace ty::update {
namespace {

// Marks every descriptor from 3 up close-on-exec, so that exec closes them
// while the error pipe stays usable until then. Async-signal-safe.
void close_inherited_descriptors_on_exec(int max_fd) {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void report_and_exit(int pipe_fd, int error) {
  ssize_t ignored = ::write(pipe_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

std::expected<void, std::error_code> DetachedProcessLauncher::launch_detached(
    const std::filesystem::path& program, std::span<const std::string> args) const {
  // Everything the children need is prepared before forking: after fork only
  // async-signal-safe calls are made.
  const std::string program_text = program.string();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  char** const envp = environ;
  struct rlimit limit {};
  const int max_fd = (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                      limit.rlim_cur < 65536)
                         ? static_cast<int>(limit.rlim_cur)
                         : 65536;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(detail::last_error());
  detail::UniqueFd read_end(fds[0]);
  detail::UniqueFd write_end(fds[1]);

  const pid_t intermediate = ::fork();
  if (intermediate < 0) return std::unexpected(detail::last_error());
  if (intermediate == 0) {
    if (::setsid() < 0) report_and_exit(write_end.get(), errno);
    const pid_t installer = ::fork();
    if (installer < 0) report_and_exit(write_end.get(), errno);
    if (installer > 0) ::_exit(0);
    // The installer: default signal handling, no blocked signals, no
    // descriptors but the standard three once exec succeeds.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
      if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &default_action, nullptr);
    }
    close_inherited_descriptors_on_exec(max_fd);
    ::execve(argv[0], argv.data(), envp);
    report_and_exit(write_end.get(), errno);
  }

  write_end.reset();
  int status = 0;
  bool reaped = true;
  while (::waitpid(intermediate, &status, 0) < 0) {
    if (errno == EINTR) continue;
    // With SIGCHLD ignored the system reaps the child itself.
    if (errno == ECHILD) {
      reaped = false;
      break;
    }
    return std::unexpected(detail::last_error());
  }
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(read_end.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    return std::unexpected(std::error_code(child_error, std::generic_category()));
  }
  if (reaped && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
    return std::unexpected(std::make_error_code(std::errc::no_child_process));
  }
  return {};
}

}  // namespace ty::update
