/*
 * Runs the benchmark's peer programs as child processes and measures them from outside. A
 * ChildProcess forks, executes the binary and blocks its caller until the child's standard error
 * has given a port for each marker, so a constructed object can be connected to at once.
 * ServerProcess first creates a counter file, then passes its path to the child through the
 * environment and later reads the count from shared memory. CPU time comes from /proc for children
 * and from getrusage for the benchmark itself. Destroying an object ends and reaps its child.
 */
#include "server_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ty::bench {
namespace {

// Port 0 lets the kernel pick a free port, which is why the real one must be read from the output.
// Logs go into a folder beside the database.
std::vector<std::string> server_args(const std::filesystem::path& binary,
                                     const std::filesystem::path& db,
                                     const std::filesystem::path& cert,
                                     const std::filesystem::path& key,
                                     const std::vector<std::string>& extra_flags) {
  std::vector<std::string> args = {binary.string(),
                                   "--listen",
                                   "127.0.0.1:0",
                                   "--cert",
                                   cert.string(),
                                   "--key",
                                   key.string(),
                                   "--db",
                                   db.string(),
                                   "--log-dir",
                                   (db.parent_path() / "logs").string()};
  args.insert(args.end(), extra_flags.begin(), extra_flags.end());
  return args;
}

// An element that is exactly "off" counts, whichever flag it follows; "x=off" in one element does
// not. The answer decides whether a second port is waited for.
bool relay_on(const std::vector<std::string>& flags) {
  return std::find(flags.begin(), flags.end(), "off") == flags.end();
}

}  // namespace

std::filesystem::path server_binary() {
  if (const char* path = std::getenv("TY_SERVER_BINARY")) return path;
  return TY_SERVER_BINARY;
}

std::filesystem::path forwarder_binary() {
  return TY_FORWARDER_BINARY;
}

// A port of 0 means "not seen yet"; the wait is over when no entry of ports_ is 0.
ChildProcess::ChildProcess(std::vector<std::string> args, const std::vector<std::string>& markers,
                           const std::vector<std::string>& environment)
    : ports_(markers.size(), 0) {
  int out[2];
  // Both ends close on exec, but the copy dup2 puts on standard error does not inherit that flag
  // and so survives into the new program.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // The child ends with the benchmark, also when the benchmark dies without stopping it
    // (an orphaned forwarder would keep the benchmark's output pipe open and disturb the
    // next runs). The benchmarks start their children from the main thread.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl; a changed parent id shows that
    // it was already gone.
    if (getppid() != parent) _exit(127);
    dup2(out[1], STDERR_FILENO);
    // putenv keeps the pointer instead of copying, which works because the strings outlive the
    // execv below.
    for (const auto& entry : environment) putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
    // from the benchmark.
    _exit(127);
  }
  // With the parent's write end closed, a child that exits early gives end of file and the loop
  // stops at once instead of waiting out the deadline.
  close(out[1]);
  std::string pending;
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto missing = [&] { return std::find(ports_.begin(), ports_.end(), 0) != ports_.end(); };
  while (missing() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // The 100 ms limit lets the loop check the deadline while the child is silent.
    if (poll(&p, 1, 100) <= 0) continue;
    char chunk[512];
    const ssize_t got = read(out[0], chunk, sizeof chunk);
    if (got <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(got));
    // Only whole lines are parsed, since a read may stop inside a number: ":84" now and "43" next
    // would otherwise give port 84.
    for (auto newline = pending.find('\n'); newline != std::string::npos;
         newline = pending.find('\n')) {
      const std::string line = pending.substr(0, newline);
      seen += line + "\n";
      pending.erase(0, newline + 1);
      for (std::size_t i = 0; i < markers.size(); ++i) {
        const auto at = line.find(markers[i]);
        const auto colon = line.rfind(':');
        if (at != std::string::npos && colon != std::string::npos && colon > at) {
          ports_[i] = static_cast<std::uint16_t>(std::stoul(line.substr(colon + 1)));
        }
      }
    }
  }
  // Later output goes nowhere: the pipe's far end stays open in the child.
  close(out[0]);
  // A throwing constructor never gets its destructor run, so the child is killed and reaped here.
  if (missing()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error(args[0] + " did not start: " + seen + pending);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // Up to 100 waits of 50 ms give the child about 5 seconds to end by itself before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) return;
    usleep(50'000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
}

// A file of one zero counter, mapped by the bench and by the probe in the server.
std::filesystem::path make_counter_file(const std::filesystem::path& db,
                                        const std::uint64_t** mapped) {
  const auto path = db.parent_path() / (db.filename().string() + ".allocations");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Growing the emptied file to 4096 bytes fills it with zeros, so the count starts at 0 and the
  // whole mapping is backed by the file.
  if (fd < 0 || ftruncate(fd, 4096) != 0) throw std::runtime_error("allocation counter file");
  void* memory = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  // The mapping stays valid without the descriptor.
  close(fd);
  if (memory == MAP_FAILED) throw std::runtime_error("allocation counter map");
  *mapped = static_cast<const std::uint64_t*>(memory);
  return path;
}

// Members are initialised in the order the class declares them: counter_ is nulled before
// make_counter_file sets it, and child_ comes last because it needs counter_file_ and relay_.
ServerProcess::ServerProcess(const std::filesystem::path& binary, const std::filesystem::path& db,
                             const std::filesystem::path& cert, const std::filesystem::path& key,
                             const std::vector<std::string>& extra_flags)
    : counter_(nullptr),
      counter_file_(make_counter_file(db, &counter_)),
      relay_(relay_on(extra_flags)),
      child_(server_args(binary, db, cert, key, extra_flags),
             relay_ ? std::vector<std::string>{"listening on https://", "TCP relay on"}
                    : std::vector<std::string>{"listening on https://"},
             {"LD_PRELOAD=" + std::string(TY_ALLOC_PROBE),
              "TY_ALLOC_COUNTER_FILE=" + counter_file_.string()}) {}

std::uint64_t ServerProcess::allocations() const {
  // Another process updates this number; relaxed order is enough because no other data is read on
  // the strength of it.
  return __atomic_load_n(counter_, __ATOMIC_RELAXED);
}

double ServerProcess::cpu_seconds() const {
  return process_cpu_seconds(child_.pid());
}

ForwarderProcess::ForwarderProcess()
    : child_({forwarder_binary().string()}, {"forwarder listening on"}) {}

ForwarderProcess::ForwarderProcess(const std::filesystem::path& cert,
                                   const std::filesystem::path& key)
    : child_({TY_TLS_FORWARDER_BINARY, cert.string(), key.string()},
             {"tls forwarder listening on"}) {}

double ForwarderProcess::cpu_seconds() const {
  return process_cpu_seconds(child_.pid());
}

double process_cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis start at field 3; utime and
  // stime are fields 14 and 15.
  const auto close = text.rfind(')');
  // No parenthesis means the stat file could not be read, for instance because the process is
  // gone.
  if (close == std::string::npos) return 0;
  // Skips the parenthesis and the space after it. Searching from the end matters, as a command
  // name may itself contain both.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14 || index == 15) ticks += std::stod(field);
    if (index == 15) break;
  }
  // Ticks become seconds: 250 ticks at 100 per second are 2.5.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// RUSAGE_SELF covers all threads of the benchmark but not its children, so client and server costs
// stay apart.
double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace ty::bench
