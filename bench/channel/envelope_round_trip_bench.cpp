// Envelope round trips through the real API server on loopback: the client
// end stores one sealed message, the viewer end fetches and opens it. Beside
// it, the same two HTTPS requests without the channel (reading the session's
// state twice): the limit that the server and the HTTP client set.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "ty/authentication/client_state.hpp"
#include "ty/authentication/data_protection.hpp"
#include "ty/authentication/presence.hpp"
#include "ty/desktop/channel.hpp"
#include "ty/desktop/directory.hpp"
#include "ty/desktop/signal.hpp"
#include "ty/server/server.hpp"
#include "ty/testing/tls_test_ca.hpp"

namespace {

using namespace ty;

// One CA for the process: the shared HTTP client reads the trusted CA once.
testing::TestCertificateAuthority& bench_ca() {
  static testing::TestCertificateAuthority ca;
  ::setenv("TY_TLS_CERT", ca.certificate_path().c_str(), 1);
  return ca;
}

// A server in a private folder and one session with both channel ends ready.
struct Setup {
  testing::TestCertificateAuthority& ca = bench_ca();
  std::filesystem::path dir = ca.directory() / ("bench-" + std::to_string(++runs()));
  std::unique_ptr<server::Server> server;
  std::string base;
  std::optional<authentication::ClientState> client_state;
  std::optional<desktop::ChannelState> client;
  std::optional<desktop::ChannelState> viewer;
  std::string error;

  static int& runs() {
    static int count = 0;
    return count;
  }

  Setup() {
    std::filesystem::create_directories(dir);
    auto credentials = ca.issue_server_certificate({"localhost"}, {"127.0.0.1"}, "bench-server");
    server::ServerConfig config;
    config.port = 0;
    config.cert_path = credentials.certificate_path;
    config.key_path = credentials.private_key_path;
    config.db_path = dir / "tessary.db";
    config.scrypt_log2_n = 10;
    config.rate_limit = {1e9, 1e9};
    if (!server::add_operator(config.db_path, "op", "parola", config.scrypt_log2_n)) {
      error = "operator";
      return;
    }
    server = std::make_unique<server::Server>(config);
    auto port = server->start();
    if (!port) {
      error = port.error().message;
      return;
    }
    base = "https://127.0.0.1:" + std::to_string(*port);
    auto protection = authentication::user_key_protection(dir / "user.key");
    auto state = authentication::ClientState::create(dir / "device-identity.json", *protection);
    if (!state) {
      error = "identity";
      return;
    }
    client_state.emplace(std::move(*state));
    open_session();
  }

  void open_session() {
    auto proof = [&] { return authentication::presence_proof(*client_state); };
    auto viewer_key = desktop::generate_ephemeral_key();
    desktop::register_presence(base, proof());
    auto token = desktop::operator_login(base, "op", "parola");
    auto created =
        token ? desktop::create_request(base, client_state->identity().display_id, "Op", *token)
              : std::unexpected(token.error());
    if (!created || !desktop::poll_inbox(base, proof())) {
      error = "request";
      return;
    }
    auto decision =
        desktop::new_decision_body(client_state->identity(), created->request_id, "accept");
    auto grant = desktop::respond_decision(base, *decision, desktop::Permissions{true});
    auto poll = desktop::poll_request(base, created->request_id, created->claim_secret);
    if (!grant || !*grant || !poll || !poll->session_token ||
        !desktop::redeem_session(base, created->request_id, *poll->session_token,
                                 viewer_key.public_hex())) {
      error = "session";
      return;
    }
    const std::string session_id = (*grant)->session_id;
    client.emplace(desktop::new_client_channel(session_id, desktop::RelayLink{}));
    viewer.emplace(
        desktop::new_viewer_channel(session_id, std::move(viewer_key), desktop::RelayLink{}));
    for (int pass = 0; pass < 200 && !(client->encrypted && viewer->encrypted); ++pass) {
      if (!client->encrypted) {
        std::optional<desktop::HandshakeRequest> request;
        if (!client->handshake_posted)
          request =
              desktop::build_handshake_body(session_id, client->ephemeral.public_hex(),
                                            client_state->identity(), core::unix_millis_u128())
                  .value();
        desktop::post_handshake(base, *client, std::move(request));
      }
      if (!viewer->encrypted) desktop::establish_channel(base, *viewer, "viewer", "client");
    }
    if (!client->encrypted || !viewer->encrypted) error = "the channel did not become ready";
  }
};

void BM_EnvelopeRoundTrip(benchmark::State& state) {
  Setup setup;
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  const desktop::Bytes message(static_cast<std::size_t>(state.range(0)), 0x41);
  for (auto _ : state) {
    if (!desktop::send_channel_message(setup.base, *setup.client, "client", message)) {
      state.SkipWithError("send failed");
      break;
    }
    std::size_t got = 0;
    for (int pass = 0; pass < 100 && got == 0; ++pass)
      got = desktop::poll_channel_messages(setup.base, *setup.viewer, "client").size();
    if (got != 1) {
      state.SkipWithError("message did not arrive");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EnvelopeRoundTrip)->Arg(64)->Arg(350000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TwoBareRequests(benchmark::State& state) {
  Setup setup;
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto first = desktop::fetch_session_open(setup.base, setup.client->session_id);
    auto second = desktop::fetch_session_open(setup.base, setup.client->session_id);
    benchmark::DoNotOptimize(first);
    benchmark::DoNotOptimize(second);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TwoBareRequests)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
