#pragma once
// What the server benchmarks share: a test CA and server certificate in a private
// folder, relay sessions written into the database before the server starts, the
// figures printed as one row of the speed table, and a count of allocations.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/server_process.hpp"
#include "ty/testing/temp_dir.hpp"
#include "ty/testing/tls_test_ca.hpp"

namespace ty::bench {

struct BenchFolder {
  ty::testing::TempDir directory;
  ty::testing::TestCertificateAuthority ca;
  ty::testing::TlsCredentials server_credentials = ca.issue_server_certificate();
  std::filesystem::path db() const { return directory.path() / "bench.db"; }
};

// A session open for relaying, with both ends' tickets.
struct SeededSession {
  std::string session_id;
  std::string client_ticket;
  std::string viewer_ticket;
};

// Writes `count` open sessions (a day long, redeemed) into the database at `db`.
std::vector<SeededSession> seed_relay_sessions(const std::filesystem::path& db, int count);

// The flags that lift the per-address request budget, so that one loopback load
// generator is not refused.
std::vector<std::string> unlimited_request_flags();

// The server binary on the folder's database with `flags`, the request budget lifted
// (started without that when the binary does not know the setting: then says so).
std::unique_ptr<ServerProcess> start_server(const BenchFolder& folder,
                                            std::vector<std::string> flags);

// Sets the counters every table row prints: the project's figure, its limit measured
// in the same run, their ratio and the goal for that ratio.
void report_row(benchmark::State& state, double now, double limit, double ratio, double goal);

double median(std::vector<double> values);

// Allocations (operator new) made by the whole process since it started.
std::uint64_t allocations();

}  // namespace ty::bench
