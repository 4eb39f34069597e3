// tessary-server: serves the /v1 API until SIGTERM or SIGINT, or adds an operator.
#include <algorithm>
#include <csignal>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>
#include <iostream>
#include <string>

#include "command_line.hpp"
#include "ty/core/logging/init.hpp"
#include "ty/core/logging/log.hpp"
#include "ty/server/server.hpp"

namespace {

// Reads one line from standard input; on a terminal, asks for it without echo.
bool read_password(std::string& password) {
  termios saved{};
  const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    std::cerr << "password: " << std::flush;
  }
  const bool ok = static_cast<bool>(std::getline(std::cin, password));
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::cerr << "\n";
  }
  return ok;
}

int add_operator_from_stdin(const ty::server::ProgramSettings& settings) {
  std::string password;
  if (!read_password(password)) {
    std::cerr << "add-operator: no password on standard input\n";
    return 2;
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  auto added = ty::server::add_operator(settings.server.db_path, settings.operator_name, password,
                                        settings.server.scrypt_log2_n);
  std::fill(password.begin(), password.end(), '\0');
  if (!added) {
    std::cerr << "add-operator: " << added.error().message << "\n";
    return 1;
  }
  std::cerr << "operator \"" << settings.operator_name << "\" saved\n";
  return 0;
}

// Every connection takes a descriptor: serve with as many as the system allows this
// process (the soft limit up to the hard one). The listeners' connection limits and
// their pause when descriptors run out keep the server answering beyond that.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int serve(const ty::server::ProgramSettings& settings) {
  // Termination signals are taken by sigwait below, never by a handler; block them
  // before any thread starts so that every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();

  if (auto logging = ty::core::init_logging(
          settings.log_dir, "server", settings.log_level,
          ty::core::LogRotation{settings.log_max_bytes, settings.log_keep_files});
      !logging) {
    std::cerr << "logging init: " << logging.error().text() << "\n";
  }

  ty::server::Server server(settings.server);
  auto port = server.start();
  if (!port) {
    std::cerr << "tessary-server: " << port.error().message << "\n";
    return 1;
  }
  std::cerr << "tessary-server listening on https://" << settings.server.listen_address << ":"
            << *port << "\n";
  if (server.tcp_relay_port() != 0) {
    std::cerr << "tessary-server TCP relay on " << settings.server.listen_address << ":"
              << server.tcp_relay_port() << "\n";
  }

  int received = 0;
  sigwait(&stop_signals, &received);
  ty::core::log_info("ty_server::server", "stop signal received", {{"signal", received}});
  server.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto settings = ty::server::parse_command_line(std::span<const char* const>(argv, argc));
  if (!settings) {
    std::cerr << "tessary-server: " << settings.error() << "\n" << ty::server::kUsage;
    return 2;
  }
  switch (settings->mode) {
    case ty::server::ProgramSettings::Mode::Help:
      std::cout << ty::server::kUsage;
      return 0;
    case ty::server::ProgramSettings::Mode::AddOperator:
      return add_operator_from_stdin(*settings);
    case ty::server::ProgramSettings::Mode::Serve:
      break;
  }
  return serve(*settings);
}
