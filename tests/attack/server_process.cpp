/*
 * Starts the server program as a child process and finds out its ports by reading the stderr file
 * the child writes into the log folder. The constructor returns once both ports are known and
 * throws otherwise, so a finished object has a program that was listening. The measuring methods
 * read the /proc entries of pid_, and the destructor uses the same pid_ to stop and reap the
 * child.
 */
#include "server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ty::attack {
namespace {

// A file that cannot be opened gives an empty string, which lets the constructor poll for
// stderr.txt before the child has created it.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

ServerProcess::ServerProcess(const std::vector<std::string>& extra_args,
                             std::optional<unsigned> descriptor_limit) {
  const auto credentials = ca_.issue_server_certificate();
  db_path_ = directory_.path() / "server.db";
  log_dir_ = directory_.path() / "logs";
  // This must come before the fork: O_CREAT in the child creates stderr.txt but not the folder
  // around it.
  std::filesystem::create_directories(log_dir_);
  const auto stderr_path = log_dir_ / "stderr.txt";

  std::vector<std::string> args = {TY_SERVER_BINARY,
                                   "--listen",
                                   "127.0.0.1:0",
                                   "--tcp-relay-port",
                                   "0",
                                   "--cert",
                                   credentials.certificate_path.string(),
                                   "--key",
                                   credentials.private_key_path.string(),
                                   "--db",
                                   db_path_.string(),
                                   "--log-dir",
                                   log_dir_.string(),
                                   "--allow-requests-without-operator"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until execv. Building
  // it before the fork leaves the child nothing to allocate.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // fork and exec rather than posix_spawn: the child sets its descriptor limit first.
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Limits survive execv. With the hard limit as low as the soft one, an unprivileged program
    // cannot raise it again.
    if (descriptor_limit) {
      const rlimit limit{*descriptor_limit, *descriptor_limit};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    const int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) ::dup2(err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }

  // The program names its ports on stderr once it listens.
  const std::regex https_line(R"(listening on https://127\.0\.0\.1:(\d+))");
  const std::regex relay_line(R"(TCP relay on 127\.0\.0\.1:(\d+))");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = read_file(stderr_path);
    std::smatch https, relay;
    if (std::regex_search(text, https, https_line) && std::regex_search(text, relay, relay_line)) {
      port_ = static_cast<std::uint16_t>(std::stoi(https[1]));
      tcp_relay_port_ = static_cast<std::uint16_t>(std::stoi(relay[1]));
      return;
    }
    int status = 0;
    // With WNOHANG, 0 means still running; the child's own number means it has ended and is now
    // reaped, so pid_ must not be used again.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("tessary-server ended at start: " + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  throw std::runtime_error("tessary-server did not start listening");
}

ServerProcess::~ServerProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  // Members are destroyed after this body, so waiting here keeps the temporary folder in place
  // until the program is gone. SIGKILL follows after ten seconds.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::uint64_t ServerProcess::resident_bytes() const {
  std::istringstream status(read_file("/proc/" + std::to_string(pid_) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // The kernel reports kB: "VmRSS: 2048 kB" is parsed as 2048 and returned as 2097152.
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

std::size_t ServerProcess::open_descriptors() const {
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

double ServerProcess::cpu_seconds() const {
  // Fields 14 and 15 of /proc/PID/stat: user and system time in clock ticks.
  const std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
  // The program name in parentheses may itself hold spaces or parentheses, so counting starts
  // after the last one, at field 3.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  // At 100 ticks a second, 150 user and 50 system ticks give 2.0.
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::uintmax_t ServerProcess::log_bytes() const {
  std::uintmax_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(log_dir_)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

}  // namespace ty::attack
