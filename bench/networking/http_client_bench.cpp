// Request latency of the shared HTTP client against a loopback HTTPS server:
// on a reused connection, beside the cost of a new connection and TLS
// handshake per request (what reuse saves on every poll).
#include <benchmark/benchmark.h>

#include <memory>

#include "ty/networking/http_client.hpp"
#include "ty/testing/tls_test_ca.hpp"
#include "ty/testing/tls_test_server.hpp"

namespace {

using ty::networking::HttpClient;
using ty::networking::LocalCaFile;
using ty::networking::TlsConfig;

struct Setup {
  ty::testing::TestCertificateAuthority ca;
  ty::testing::TlsTestServer server{ca.issue_server_certificate()};
  std::shared_ptr<const TlsConfig> tls = std::make_shared<const TlsConfig>(
      LocalCaFile{ca.certificate_path(), ca.certificate_pem(), true});
};

void BM_PostOnReusedConnection(benchmark::State& state) {
  Setup setup;
  HttpClient client(setup.tls);
  const std::string url = setup.server.url("/v1/signaling/inbox");
  for (auto _ : state) {
    auto result = client.post_json(url, R"({"displayId":"123456789"})");
    if (!result) state.SkipWithError(result.error().message.c_str());
  }
  state.counters["connections"] = static_cast<double>(setup.server.connection_count());
}
BENCHMARK(BM_PostOnReusedConnection)->Unit(benchmark::kMicrosecond);

void BM_PostOnNewConnection(benchmark::State& state) {
  Setup setup;
  const std::string url = setup.server.url("/v1/signaling/inbox");
  for (auto _ : state) {
    HttpClient client(setup.tls);
    auto result = client.post_json(url, R"({"displayId":"123456789"})");
    if (!result) state.SkipWithError(result.error().message.c_str());
  }
  state.counters["connections"] = static_cast<double>(setup.server.connection_count());
}
BENCHMARK(BM_PostOnNewConnection)->Unit(benchmark::kMicrosecond);

}  // namespace
