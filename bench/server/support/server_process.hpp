#pragma once
// The real tessary-server binary as a child process: started with a database, a
// certificate and extra flags, its HTTPS and TCP relay ports read from what it prints
// at start-up, its CPU time read from /proc, ended with SIGTERM.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ty::bench {

// A child process that prints the ports it listens on, one line each, on standard
// error: `markers` are texts that begin those lines' ends ("listening on https://").
class ChildProcess {
 public:
  // `environment` entries ("NAME=value") are added to the child's.
  ChildProcess(std::vector<std::string> args, const std::vector<std::string>& markers,
               const std::vector<std::string>& environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // The port printed after markers[i].
  std::uint16_t port(std::size_t i) const { return ports_.at(i); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::vector<std::uint16_t> ports_;
};

class ServerProcess {
 public:
  // Starts `binary serve` on 127.0.0.1 with a random port; throws std::runtime_error
  // when it does not print its ports within a few seconds.
  ServerProcess(const std::filesystem::path& binary, const std::filesystem::path& db,
                const std::filesystem::path& cert, const std::filesystem::path& key,
                const std::vector<std::string>& extra_flags);

  std::uint16_t https_port() const { return child_.port(0); }
  // 0 when the flags turned the TCP relay off.
  std::uint16_t tcp_relay_port() const { return relay_ ? child_.port(1) : 0; }
  pid_t pid() const { return child_.pid(); }
  // User plus system CPU seconds the process has used so far.
  double cpu_seconds() const;
  // Heap allocations the process has made so far (counted by a preloaded probe).
  std::uint64_t allocations() const;

 private:
  const std::uint64_t* counter_;  // mapped from counter_file_, which sets it
  std::filesystem::path counter_file_;
  bool relay_;
  ChildProcess child_;
};

// The plain TCP forwarder (bench_tcp_forwarder) as a child process; given a
// certificate and key, the TLS forwarder (bench_tls_forwarder) serving them.
class ForwarderProcess {
 public:
  ForwarderProcess();
  ForwarderProcess(const std::filesystem::path& cert, const std::filesystem::path& key);
  std::uint16_t port() const { return child_.port(0); }
  double cpu_seconds() const;

 private:
  ChildProcess child_;
};

// CPU seconds (user plus system) of the calling process so far.
double own_cpu_seconds();
// CPU seconds of any process by id, from /proc/<pid>/stat.
double process_cpu_seconds(pid_t pid);

// The tessary-server and forwarder binaries of this build.
std::filesystem::path server_binary();
std::filesystem::path forwarder_binary();

}  // namespace ty::bench
