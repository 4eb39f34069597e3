// A sealed 350 KB message through the real tessary-server and back: the client end
// seals it and posts the envelope, the viewer end fetches and opens it. Beside it, in
// the same run and with the same HTTP client, two bare HTTPS requests of the same
// sizes (the envelope's body up, then as much down) to a listener that only answers:
// the limit that TLS, HTTP and loopback set.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "https_listener.hpp"
#include "support/bench_setup.hpp"
#include "support/server_process.hpp"
#include "ty/identity/data_protection.hpp"
#include "ty/identity/presence.hpp"
#include "ty/networking/http_client.hpp"
#include "ty/networking/tls_config.hpp"
#include "ty/server/server.hpp"
#include "ty/session/channel.hpp"
#include "ty/session/client/client_state.hpp"
#include "ty/session/signal.hpp"
#include "ty/session/viewer/directory.hpp"

namespace {

using namespace ty;
using Clock = std::chrono::steady_clock;

// In hex this message becomes 2 * (350,000 + 16) = 700,032 characters, so each envelope body is
// about 700 KB, well under BareHandler's body limit.
constexpr std::size_t kMessageBytes = 350'000;
constexpr int kRounds = 15;
constexpr double kGoal = 10;  // a ceiling: at most ten times the bare requests

// The one folder and CA of the process, and the HTTP client that trusts it.
bench::BenchFolder& folder() {
  // Built on the first call and kept until the process exits. bench_http() calls folder() while
  // building its own static, so the folder is complete first and is destroyed after the HTTP
  // client.
  static bench::BenchFolder instance;
  return instance;
}

const networking::HttpAccess& bench_http() {
  static const networking::HttpAccess access = networking::make_http_access(
      networking::build_tls_client_config({folder().ca.certificate_path().string(), {}}));
  return access;
}

// The server binary with one session whose channel both ends have set up.
struct Setup {
  // Optional because the server can only start once the operator is in the database. Declared
  // first, so it is destroyed last, after the client and channel states.
  std::optional<bench::ServerProcess> server;
  // A placeholder without a URL; the constructor replaces it once the server's port is known.
  session::ApiClient base{"", bench_http()};
  std::optional<session::ClientState> client_state;
  std::optional<session::ChannelState> client;
  std::optional<session::ChannelState> viewer;
  // Empty means the setup is complete. The constructor returns at the first failure and leaves
  // later optionals unset, so a caller must check this before touching them.
  std::string error;

  Setup() {
    const auto db = folder().db();
    if (!server::add_operator(db, "op", "parola", 10)) {
      error = "operator";
      return;
    }
    server.emplace(bench::server_binary(), db, folder().server_credentials.certificate_path,
                   folder().server_credentials.private_key_path,
                   std::vector<std::string>{"--tcp-relay-port", "off"});
    base = session::ApiClient("https://127.0.0.1:" + std::to_string(server->https_port()),
                              bench_http());
    const auto dir = folder().directory.path();
    auto protection = identity::user_key_protection(dir / "user.key");
    auto state = session::ClientState::create(dir / "device-identity.json", *protection);
    if (!state) {
      error = "identity";
      return;
    }
    client_state.emplace(std::move(*state));
    open_session();
  }

  void open_session() {
    // A lambda rather than one stored value: registering and polling the inbox each ask for a
    // proof of their own.
    auto proof = [&] { return session::presence_proof(*client_state); };
    auto viewer_key = session::generate_ephemeral_key();
    session::register_presence(base, proof());
    auto token = session::operator_login(base, "op", "parola");
    // A failed login is passed on as this call's error, so the one check below covers both the
    // login and the request.
    auto created =
        token ? session::create_request(base, client_state->identity().display_id, "Op", *token)
              : std::unexpected(token.error());
    if (!created || !session::poll_inbox(base, proof())) {
      error = "request";
      return;
    }
    // The device's own identity answers the request it has just polled for, so a single process
    // plays both operator and client.
    auto decision =
        session::new_decision_body(client_state->identity(), created->request_id, "accept");
    auto grant = session::respond_decision(base, *decision, protocol::Permissions{true});
    auto poll = session::poll_request(base, created->request_id, created->claim_secret);
    // The grant has two layers, the call's result and an optional inside it, and the poll can
    // succeed without a session token. All of them must hold before the dereferences below.
    if (!grant || !*grant || !poll || !poll->session_token) {
      error = "session";
      return;
    }
    auto redeemed = session::redeem_session(base, created->request_id, *poll->session_token,
                                            viewer_key.public_hex());
    if (!redeemed) {
      error = "session";
      return;
    }
    const std::string session_id = (*grant)->session_id;
    client.emplace(session::new_client_channel(session_id, session::RelayLink{},
                                               (*grant)->relay_ticket.value_or("")));
    // The same key pair whose public half was sent in redeem_session. It is moved here, so
    // public_hex() has to be read before this line.
    viewer.emplace(session::new_viewer_channel(session_id, std::move(viewer_key),
                                               session::RelayLink{},
                                               redeemed->relay_ticket.value_or("")));
    // One thread drives both ends in turn, since each needs what the other posts. The loop ends as
    // soon as both are encrypted, or gives up after 200 passes and leaves the check below to
    // report it.
    for (int pass = 0; pass < 200 && !(client->encrypted && viewer->encrypted); ++pass) {
      if (!client->encrypted) {
        std::optional<session::HandshakeRequest> request;
        // Filled only until the client's handshake has been posted; later passes hand
        // post_handshake an empty optional.
        if (!client->handshake_posted) {
          request =
              session::build_handshake_body(session_id, client->ephemeral.public_hex(),
                                            client_state->identity(), core::unix_millis_u128())
                  .value();
        }
        (void)session::post_handshake(base, *client, std::move(request));
      }
      if (!viewer->encrypted) (void)session::establish_channel(base, *viewer, "viewer", "client");
    }
    if (!client->encrypted || !viewer->encrypted) error = "the channel did not become ready";
  }
};

// Answers a POST with "{}" and a GET with `reply`, nothing else.
class BareHandler final : public server::RequestHandler {
 public:
  explicit BareHandler(std::string reply) : reply_(std::move(reply)) {}
  // 4 MiB, room for the bare body of about 700 KB.
  std::size_t body_limit(std::string_view, std::string_view) const override { return 4u << 20; }
  void handle(const server::HttpRequest& request, Respond respond) override {
    respond(server::HttpResponse{200, request.method == "GET" ? reply_ : "{}"});
  }
  bool allow_upgrade(std::string_view) override { return false; }

 private:
  std::string reply_;
};

// An envelope's body as the client posts it: about twice the message in hex.
std::string envelope_sized_text() {
  // Only the sizes matter, since BareHandler never reads the body: 24 nonce characters and two hex
  // characters for each sealed byte.
  return "{\"seq\":1,\"direction\":\"client\",\"nonceHex\":\"" + std::string(24, 'a') +
         "\",\"ciphertextHex\":\"" + std::string(2 * (kMessageBytes + 16), 'b') + "\"}";
}

void BM_SealedEnvelopeRoundTrip(benchmark::State& state) {
  Setup setup;
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  const std::string bare_body = envelope_sized_text();
  // The GET answer wraps the same body in an array, as a fetch would return it, so the bare pair
  // moves nearly equal amounts up and down.
  BareHandler bare_handler("{\"envelopes\":[" + bare_body + "]}");
  server::ListenerConfig bare_config;
  bare_config.cert_path = folder().server_credentials.certificate_path;
  bare_config.key_path = folder().server_credentials.private_key_path;
  auto bare = server::HttpsListener::start(bare_config, bare_handler);
  if (!bare) {
    state.SkipWithError(bare.error().c_str());
    return;
  }
  const std::string bare_url = "https://127.0.0.1:" + std::to_string((*bare)->port()) + "/bare";
  const auto& http = bench_http().client;

  const session::Bytes message(kMessageBytes, 0x41);
  std::vector<double> envelope_ms, bare_ms, allocs, post_ms, server_allocs;
  for (auto _ : state) {
    // The rounds run inside the benchmark's single iteration, so the server and channel are set up
    // once and the medians are taken over 15 samples.
    for (int round = 0; round < kRounds; ++round) {
      auto start = Clock::now();
      // The bare pair runs right before each envelope round, so both figures meet similar machine
      // conditions. Upload and download together make one sample.
      if (!http->post_json(bare_url, bare_body) || !http->get(bare_url)) {
        state.SkipWithError("bare request failed");
        return;
      }
      bare_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());

      const auto allocations = bench::allocations();
      const auto server_allocations = setup.server->allocations();
      // The clock restarts after the allocation counters are read. post_ms and envelope_ms both
      // count from here, so the first is a part of the second.
      start = Clock::now();
      if (!session::send_channel_message(setup.base, *setup.client, "client", message)) {
        state.SkipWithError("send failed");
        return;
      }
      post_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      std::size_t got = 0;
      // A poll may come back empty, so it is repeated up to 100 times; the time of empty polls
      // counts in the round trip.
      for (int pass = 0; pass < 100 && got == 0; ++pass) {
        got = session::poll_channel_messages(setup.base, *setup.viewer, "client").size();
      }
      // Exactly one message was sent, so 0 (nothing after 100 polls) and 2 or more both end the
      // benchmark with an error.
      if (got != 1) {
        state.SkipWithError("message did not arrive");
        return;
      }
      envelope_ms.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      allocs.push_back(static_cast<double>(bench::allocations() - allocations));
      server_allocs.push_back(
          static_cast<double>(setup.server->allocations() - server_allocations));
    }
  }
  const double now = bench::median(envelope_ms);
  const double limit = bench::median(bare_ms);
  bench::report_row(state, now, limit, now / limit, kGoal);
  // Bytes / 1000 / milliseconds gives MB/s: a median of 7 ms would be 350 / 7 = 50 MB/s.
  state.counters["MB_per_s"] = kMessageBytes / 1e3 / now;
  state.counters["post_ms"] = bench::median(post_ms);
  // Both ends' allocations (sealing, JSON, hex, HTTP client) for one message.
  state.counters["ends_allocs_per_message"] = bench::median(allocs);
  // The server's, for the post and the fetch together.
  state.counters["server_allocs_per_message"] = bench::median(server_allocs);
  (*bare)->stop();
}
BENCHMARK(BM_SealedEnvelopeRoundTrip)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
