// Envelope round trips through the real API server on loopback: the client
// end stores one sealed message, the viewer end fetches and opens it. Beside
// it, the same two HTTPS requests without the channel (reading the session's
// state twice): the limit that the server and the HTTP client set.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "ty/session/client/client_state.hpp"
#include "ty/identity/data_protection.hpp"
#include "ty/identity/presence.hpp"
#include "ty/networking/http_client.hpp"
#include "ty/networking/tls_config.hpp"
#include "ty/session/channel.hpp"
#include "ty/session/viewer/directory.hpp"
#include "ty/session/signal.hpp"
#include "ty/server/server.hpp"
#include "ty/testing/tls_test_ca.hpp"

namespace {

using namespace ty;

// One CA for the process, and the HTTP client that trusts it.
testing::TestCertificateAuthority& bench_ca() {
  // Built on first use and shared by every Setup, so certificates issued for later servers are
  // still trusted by the one HTTP client.
  static testing::TestCertificateAuthority ca;
  return ca;
}

const networking::HttpAccess& bench_http() {
  // The initializer calls bench_ca(), so the authority is finished before this object and, as
  // statics are destroyed in reverse, outlives it.
  static const networking::HttpAccess access = networking::make_http_access(
      networking::build_tls_client_config({bench_ca().certificate_path().string(), {}}));
  return access;
}

// A server in a private folder and one session with both channel ends ready.
struct Setup {
  // Declaration order matters: dir is computed from ca, and destruction in reverse order drops the
  // channels, the client state and the API client before the server stops.
  testing::TestCertificateAuthority& ca = bench_ca();
  // The benchmark library may call a benchmark function several times to settle the iteration
  // count, and each call builds a new Setup. The counter gives each its own folder (bench-1,
  // bench-2), so no database or identity file is carried over.
  std::filesystem::path dir = ca.directory() / ("bench-" + std::to_string(++runs()));
  std::unique_ptr<server::Server> server;
  ty::session::ApiClient base{"", bench_http()};
  std::optional<ty::session::ClientState> client_state;
  std::optional<ty::session::ChannelState> client;
  std::optional<ty::session::ChannelState> viewer;
  // A constructor cannot return a failure, so it is left here. Empty means ready; otherwise the
  // optionals may be unset and must not be dereferenced.
  std::string error;

  static int& runs() {
    static int count = 0;
    return count;
  }

  Setup() {
    std::filesystem::create_directories(dir);
    auto credentials = ca.issue_server_certificate({"localhost"}, {"127.0.0.1"}, "bench-server");
    server::ServerConfig config;
    // Port 0 lets the system pick a free port; start() returns the real one, which the base URL
    // needs.
    config.port = 0;
    config.cert_path = credentials.certificate_path;
    config.key_path = credentials.private_key_path;
    config.db_path = dir / "tessary.db";
    // The scrypt cost is 2^10 = 1024. The same value goes to add_operator, which creates the
    // account that open_session logs in with.
    config.scrypt_log2_n = 10;
    // Limits this high keep the tight request loops from being throttled, which would distort the
    // timings.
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
    // The host in this URL has to be among the names the certificate was issued for, or the TLS
    // check fails.
    base = ty::session::ApiClient("https://127.0.0.1:" + std::to_string(*port), bench_http());
    auto protection = ty::identity::user_key_protection(dir / "user.key");
    auto state = ty::session::ClientState::create(dir / "device-identity.json", *protection);
    if (!state) {
      error = "identity";
      return;
    }
    // Must be filled before open_session, whose proof lambda dereferences it.
    client_state.emplace(std::move(*state));
    open_session();
  }

  // Plays both roles on one thread, in the order the protocol needs: the client announces itself,
  // the operator logs in and asks for a session, the client accepts, the viewer redeems its token,
  // and then both ends complete the key exchange.
  void open_session() {
    auto proof = [&] { return ty::session::presence_proof(*client_state); };
    auto viewer_key = ty::session::generate_ephemeral_key();
    ty::session::register_presence(base, proof());
    // A failed login is passed on as the error of created, so the check below covers both calls
    // and skips the inbox poll when either fails.
    auto token = session::operator_login(base, "op", "parola");
    auto created =
        token ? ty::session::create_request(base, client_state->identity().display_id, "Op", *token)
              : std::unexpected(token.error());
    if (!created || !ty::session::poll_inbox(base, proof())) {
      error = "request";
      return;
    }
    auto decision =
        ty::session::new_decision_body(client_state->identity(), created->request_id, "accept");
    auto grant = ty::session::respond_decision(base, *decision, ty::protocol::Permissions{true});
    auto poll = ty::session::poll_request(base, created->request_id, created->claim_secret);
    // Two levels are checked on the grant: the call may fail, or succeed without granting a
    // session. The poll likewise may succeed without a token yet.
    if (!grant || !*grant || !poll || !poll->session_token) {
      error = "session";
      return;
    }
    // The public half is sent before the key pair is moved into the viewer channel below; the
    // channel needs the same pair to derive the shared key.
    auto redeemed = ty::session::redeem_session(base, created->request_id, *poll->session_token,
                                                viewer_key.public_hex());
    if (!redeemed) {
      error = "session";
      return;
    }
    const std::string session_id = (*grant)->session_id;
    client.emplace(ty::session::new_client_channel(session_id, ty::session::RelayLink{},
                                                   (*grant)->relay_ticket.value_or("")));
    viewer.emplace(ty::session::new_viewer_channel(session_id, std::move(viewer_key),
                                                   ty::session::RelayLink{},
                                                   redeemed->relay_ticket.value_or("")));
    // Neither end can finish alone, so they take turns, one step per pass, for at most 200 passes.
    // Results of single steps are ignored because a step may come too early; only the two
    // encrypted flags decide.
    for (int pass = 0; pass < 200 && !(client->encrypted && viewer->encrypted); ++pass) {
      if (!client->encrypted) {
        std::optional<ty::session::HandshakeRequest> request;
        // The handshake body is built only until it has been posted; later passes hand over an
        // empty optional.
        if (!client->handshake_posted)
          request =
              ty::session::build_handshake_body(session_id, client->ephemeral.public_hex(),
                                                client_state->identity(), core::unix_millis_u128())
                  .value();
        (void)ty::session::post_handshake(base, *client, std::move(request));
      }
      if (!viewer->encrypted)
        (void)ty::session::establish_channel(base, *viewer, "viewer", "client");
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
  const ty::session::Bytes message(static_cast<std::size_t>(state.range(0)), 0x41);
  for (auto _ : state) {
    if (!ty::session::send_channel_message(setup.base, *setup.client, "client", message)) {
      state.SkipWithError("send failed");
      break;
    }
    std::size_t got = 0;
    // An empty poll is repeated up to 100 times, and the repeats count towards the measured time.
    // Exactly one message must arrive, so leftovers from an earlier iteration also end the run.
    for (int pass = 0; pass < 100 && got == 0; ++pass)
      got = ty::session::poll_channel_messages(setup.base, *setup.viewer, "client").size();
    if (got != 1) {
      state.SkipWithError("message did not arrive");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Counts the plaintext once per round trip, not the larger encoded form on the wire.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Real time includes waiting for the server's replies, which the CPU time of this thread would
// leave out.
BENCHMARK(BM_EnvelopeRoundTrip)->Arg(64)->Arg(350000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TwoBareRequests(benchmark::State& state) {
  Setup setup;
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  // Two requests stand against one store and one fetch, the round trip's minimum. One iteration is
  // one item in both benchmarks, so their item rates compare directly.
  for (auto _ : state) {
    auto first = ty::session::fetch_session_open(setup.base, setup.client->session_id);
    auto second = ty::session::fetch_session_open(setup.base, setup.client->session_id);
    benchmark::DoNotOptimize(first);
    benchmark::DoNotOptimize(second);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TwoBareRequests)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
