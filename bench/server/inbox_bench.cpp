// Load client on loopback: keep-alive HTTPS connections posting freshly signed
// presence records to /v1/signaling/inbox. The records are signed before the clock
// starts, so the figure is what the server verifies and answers; BM_Ed25519Verify
// is the bare verification rate of one core, the limit per worker thread.
#include <curl/curl.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ty/crypto/crypto.hpp"
#include "ty/identity/identity.hpp"
#include "ty/identity/presence.hpp"
#include "ty/core/hex.hpp"
#include "ty/core/time.hpp"
#include "ty/server/server.hpp"
#include "ty/testing/temp_dir.hpp"
#include "ty/testing/tls_test_ca.hpp"

namespace {

constexpr unsigned kServerWorkers = 4;
constexpr int kDevices = 64;
// More polls than devices: a client goes through all 64 devices six times (384 polls) and then 16
// of them once more.
constexpr int kPollsPerClient = 400;

// libcurl would print the answers to stdout without a write callback. It must return the full
// size, since any other number makes libcurl fail the transfer.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

class LoadTarget {
 public:
  LoadTarget() {
    const auto credentials = ca_.issue_server_certificate();
    ty::server::ServerConfig config;
    // Port 0 lets the system pick a free port; start() returns the one in use.
    config.port = 0;
    config.cert_path = credentials.certificate_path;
    config.key_path = credentials.private_key_path;
    config.db_path = directory_.path() / "bench.db";
    config.worker_threads = kServerWorkers;
    // All clients share the loopback address, so the limit is set far above any reachable rate to
    // keep it out of the figure.
    config.rate_limit = ty::server::RateLimit{1e9, 1e9};
    server_ = std::make_unique<ty::server::Server>(config);
    auto port = server_->start();
    // A constructor has no benchmark state to report an error through, so the process stops here.
    if (!port) std::abort();
    url_ = "https://127.0.0.1:" + std::to_string(*port) + "/v1/signaling/inbox";
    for (int i = 0; i < kDevices; ++i) devices_.push_back(ty::identity::generate_identity());
  }

  // Signs anew on each call. Indexes past the last device wrap round: 70 becomes device 6.
  std::string record(int device) const {
    return ty::identity::serialize_presence_record(ty::identity::sign_presence(
        devices_[device % kDevices], "Bench PC", "linux", ty::core::unix_millis()));
  }
  const std::string& url() const { return url_; }
  const std::filesystem::path& ca_path() const { return ca_.certificate_path(); }

 private:
  ty::testing::TempDir directory_;
  ty::testing::TestCertificateAuthority ca_;
  // Declared after the folder and the CA, so the server is destroyed while its database and
  // certificate files still exist.
  std::unique_ptr<ty::server::Server> server_;
  std::string url_;
  std::vector<ty::identity::DeviceIdentity> devices_;
};

LoadTarget& target() {
  static LoadTarget instance;
  return instance;
}

// One client: a keep-alive connection posting its records in turn; counts 200 answers.
long run_client(const std::vector<std::string>& records) {
  // A handle per thread, as libcurl requires. Reusing it for all records keeps the connection
  // open, so the TLS handshake is paid once per client, inside the timed span.
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, target().url().c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, target().ca_path().c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
  long ok = 0;
  for (const auto& body : records) {
    // libcurl keeps only the pointer, so the body must outlive the transfer; it does, as it
    // belongs to `records`.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    // Reset for each request, so a failed transfer cannot be counted with the previous answer's
    // 200.
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK)
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) ++ok;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return ok;
}

void BM_InboxPolls(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  long answered = 0;
  long sent = 0;
  for (auto _ : state) {
    std::vector<std::vector<std::string>> records(clients);
    for (int c = 0; c < clients; ++c) {
      // Clients start 7 devices apart (0, 7, 14, up to 49 for the eighth), so they do not walk
      // through the same device in step.
      for (int i = 0; i < kPollsPerClient; ++i) records[c].push_back(target().record(c * 7 + i));
    }
    std::vector<long> ok(clients, 0);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      // Each thread writes only its own slot, and the slots are read after the joins, so no lock
      // is needed.
      threads.emplace_back([&, c] { ok[c] = run_client(records[c]); });
    }
    for (auto& t : threads) t.join();
    // Manual time, because signing the records happens inside the loop and must stay out of the
    // figure.
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    for (long n : ok) answered += n;
    sent += static_cast<long>(clients) * kPollsPerClient;
  }
  state.SetItemsProcessed(answered);
  // Counts everything that was not a 200, transfers that failed outright included.
  state.counters["refused"] = static_cast<double>(sent - answered);
  state.counters["server_workers"] = kServerWorkers;
}
BENCHMARK(BM_InboxPolls)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_Ed25519Verify(benchmark::State& state) {
  const auto identity = ty::identity::generate_identity();
  const auto record =
      ty::identity::sign_presence(identity, "Bench PC", "linux", ty::core::unix_millis());
  const std::string text = ty::identity::presence_signing_string(record);
  const auto signature = ty::core::decode_hex_array<64>(record.signature_hex).value();
  const auto& key = identity.verifying_key();
  for (auto _ : state) {
    // Keeps the compiler from dropping a verification whose result is not used.
    benchmark::DoNotOptimize(ty::crypto::ed25519_verify(key, text, signature));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Verify);

}  // namespace
