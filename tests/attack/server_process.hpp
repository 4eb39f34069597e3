#pragma once
// The real tessary-server program, started for one test on 127.0.0.1 with free ports,
// a CA of its own and a private folder for its database and logs; and what the system
// reports about the process (memory, descriptors, CPU time).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ty/testing/temp_dir.hpp"
#include "ty/testing/tls_test_ca.hpp"

namespace ty::attack {

class ServerProcess {
 public:
  // Starts the program with `extra_args` after the common ones; with a descriptor
  // limit, the program runs under that soft and hard limit from its first instruction.
  explicit ServerProcess(const std::vector<std::string>& extra_args = {},
                         std::optional<unsigned> descriptor_limit = std::nullopt);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint16_t tcp_relay_port() const { return tcp_relay_port_; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& ca_path() const { return ca_.certificate_path(); }
  const std::filesystem::path& db_path() const { return db_path_; }
  const std::filesystem::path& log_dir() const { return log_dir_; }

  std::uint64_t resident_bytes() const;
  std::size_t open_descriptors() const;
  double cpu_seconds() const;
  // Bytes written to the log folder so far (log files and the copy on stderr).
  std::uintmax_t log_bytes() const;

 private:
  ty::testing::TempDir directory_;
  ty::testing::TestCertificateAuthority ca_;
  std::filesystem::path db_path_;
  std::filesystem::path log_dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t tcp_relay_port_ = 0;
};

}  // namespace ty::attack
