// Signed presence and inbox requests per second that the real tessary-server answers
// to 64 keep-alive HTTPS clients on loopback, beside the Ed25519 verifications per
// second of all cores measured in the same run (every signed request needs one).
//
// The bodies are signed before the clock starts, and each client is a blocking TLS
// connection writing a request and reading its answer: the load generator's CPU time
// per request is printed beside the server's, and the cores each kept busy during a
// round (CPU time over the round's time), so that a generator that became the
// bottleneck shows: it would near a core per client thread it can run, or all cores. Each client
// comes from a loopback address of its own and a round stays within one address's request burst
// (rounds are spaced for the budget to fill again), so the figure holds also where the budget
// cannot be lifted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

#include "support/bench_setup.hpp"
#include "support/server_process.hpp"
#include "support/wire_clients.hpp"
#include "ty/core/hex.hpp"
#include "ty/core/time.hpp"
#include "ty/crypto/crypto.hpp"
#include "ty/identity/identity.hpp"
#include "ty/identity/presence.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 64;
constexpr int kRequestsPerClient = 150;  // within the default burst of 200
constexpr int kWarmUpPerClient = 10;
// Long enough for the default budget (50 a second) to give a round's requests back.
constexpr auto kBetweenRounds = std::chrono::milliseconds(3500);
constexpr double kGoal = 0.3;

struct Signed {
  const char* path;
  std::string body;
};

// Presence and inbox requests in turn, each with its own nonce.
std::vector<Signed> sign_requests(const ty::identity::DeviceIdentity& device, int count) {
  std::vector<Signed> out;
  out.reserve(count);
  for (int i = 0; i < count; ++i) {
    auto record = ty::identity::sign_presence(device, "Bench PC", "linux", ty::core::unix_millis());
    out.push_back({i % 2 == 0 ? "/v1/devices/presence" : "/v1/signaling/inbox",
                   ty::identity::serialize_presence_record(record)});
  }
  return out;
}

// Verifications per second with one thread per core, for `seconds`.
double ed25519_all_cores(double seconds) {
  const auto identity = ty::identity::generate_identity();
  const auto record =
      ty::identity::sign_presence(identity, "Bench PC", "linux", ty::core::unix_millis());
  const std::string text = ty::identity::presence_signing_string(record);
  const auto signature = ty::core::decode_hex_array<64>(record.signature_hex).value();
  const auto key = identity.verifying_key();
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  std::atomic<std::uint64_t> total{0};
  std::vector<std::thread> threads;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  const auto start = Clock::now();
  for (unsigned i = 0; i < cores; ++i) {
    threads.emplace_back([&] {
      std::uint64_t done = 0;
      while (Clock::now() < until) {
        for (int k = 0; k < 64; ++k)
          benchmark::DoNotOptimize(ty::crypto::ed25519_verify(key, text, signature));
        done += 64;
      }
      total += done;
    });
  }
  for (auto& t : threads) t.join();
  return static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - start).count();
}

struct Round {
  double per_second = 0;
  double server_cpu_us = 0;       // server CPU time per answered request
  double generator_cpu_us = 0;    // load generator CPU time per answered request
  double server_allocations = 0;  // heap allocations of the server per answered request
  double server_cores = 0;        // the server's CPU time over the round's time
  double generator_cores = 0;     // the same for the load generator
  long refused = 0;
};

Round run_round(const ty::bench::ServerProcess& server, const std::filesystem::path& ca,
                const std::vector<ty::identity::DeviceIdentity>& devices, int per_client) {
  std::vector<std::vector<Signed>> work(kClients);
  for (int c = 0; c < kClients; ++c) work[c] = sign_requests(devices[c], per_client);
  std::vector<long> ok(kClients, 0);
  std::barrier ready(kClients + 1);
  std::barrier finished(kClients + 1);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      ty::bench::HttpsClient client(server.https_port(), ca, "127.0.0." + std::to_string(2 + c));
      ready.arrive_and_wait();
      for (const auto& request : work[c]) {
        if (client.request("POST", request.path, request.body) == 200) ++ok[c];
      }
      finished.arrive_and_wait();
    });
  }
  ready.arrive_and_wait();
  const double server_cpu = server.cpu_seconds();
  const double own_cpu = ty::bench::own_cpu_seconds();
  const std::uint64_t allocations = server.allocations();
  const auto start = Clock::now();
  finished.arrive_and_wait();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double server_used = server.cpu_seconds() - server_cpu;
  const double own_used = ty::bench::own_cpu_seconds() - own_cpu;
  const auto allocated = static_cast<double>(server.allocations() - allocations);
  for (auto& t : threads) t.join();
  long answered = 0;
  for (long n : ok) answered += n;
  Round round;
  round.per_second = static_cast<double>(answered) / wall;
  round.server_cpu_us = answered ? server_used * 1e6 / static_cast<double>(answered) : 0;
  round.generator_cpu_us = answered ? own_used * 1e6 / static_cast<double>(answered) : 0;
  round.refused = static_cast<long>(kClients) * per_client - answered;
  round.server_allocations = answered ? allocated / static_cast<double>(answered) : 0;
  round.server_cores = server_used / wall;
  round.generator_cores = own_used / wall;
  return round;
}

void BM_SignedRequestsPerSecond(benchmark::State& state) {
  ty::bench::BenchFolder folder;
  const unsigned workers = std::max(1U, std::thread::hardware_concurrency());
  auto started = ty::bench::start_server(
      folder,
      {"--workers", std::to_string(workers), "--tcp-relay-port", "off", "--log-level", "info"});
  const ty::bench::ServerProcess& server = *started;
  std::vector<ty::identity::DeviceIdentity> devices;
  for (int c = 0; c < kClients; ++c) devices.push_back(ty::identity::generate_identity());
  // The first proofs bind the devices' keys.
  (void)run_round(server, folder.ca.certificate_path(), devices, kWarmUpPerClient);

  std::vector<double> rates, limits, server_cpu, generator_cpu, server_allocations, server_cores,
      generator_cores;
  long refused = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(kBetweenRounds);
    const Round round =
        run_round(server, folder.ca.certificate_path(), devices, kRequestsPerClient);
    rates.push_back(round.per_second);
    server_cpu.push_back(round.server_cpu_us);
    generator_cpu.push_back(round.generator_cpu_us);
    server_allocations.push_back(round.server_allocations);
    server_cores.push_back(round.server_cores);
    generator_cores.push_back(round.generator_cores);
    refused += round.refused;
    limits.push_back(ed25519_all_cores(1.0));
  }
  const double now = ty::bench::median(rates);
  const double limit = ty::bench::median(limits);
  ty::bench::report_row(state, now, limit, now / limit, kGoal);
  state.counters["server_cpu_us_per_req"] = ty::bench::median(server_cpu);
  state.counters["generator_cpu_us_per_req"] = ty::bench::median(generator_cpu);
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["server_allocs_per_req"] = ty::bench::median(server_allocations);
  state.counters["server_workers"] = workers;
  state.counters["server_cores_busy"] = ty::bench::median(server_cores);
  state.counters["generator_cores_busy"] = ty::bench::median(generator_cores);
}
BENCHMARK(BM_SignedRequestsPerSecond)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
