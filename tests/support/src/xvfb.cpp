/*
 * Runs an Xvfb process for the lifetime of an object. The constructor spawns it and blocks until a
 * display number arrives over a pipe; the destructor terminates and reaps it.
 */
#include "ty/testing/xvfb.hpp"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace ty::testing {

XvfbServer::XvfbServer(int width, int height) {
  int fds[2];
  // Close-on-exec is not inherited by the dup2 copy, so fd 3 survives the exec.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Xvfb writes its display number to fd 3 once it accepts connections.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> args = {"Xvfb",  "-displayfd", "3",    "-screen",  "0",
                                   screen,  "-nolisten",  "tcp",  "-noreset", "+extension",
                                   "RANDR", "+extension", "XTEST"};
  std::vector<char*> argv;
  // These pointers alias the strings in args, which must stay unmodified until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, read returns 0 if Xvfb exits early.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start Xvfb");
  }

  std::string number;
  char c;
  pollfd pfd{fds[0], POLLIN, 0};
  // The 20-second limit restarts for each byte; "42\n" yields ":42".
  while (poll(&pfd, 1, 20000) > 0) {
    ssize_t n = read(fds[0], &c, 1);
    if (n <= 0 || c == '\n') break;
    number.push_back(c);
  }
  close(fds[0]);
  if (number.empty()) {
    // A throwing constructor skips the destructor, so the child is reaped here.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("Xvfb did not report a display");
  }
  display_ = ":" + number;
}

XvfbServer::~XvfbServer() {
  // kill with -1 would signal every process we may signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace ty::testing
