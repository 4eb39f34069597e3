#pragma once
// The Tessary API server: HTTPS endpoints under /v1, state in SQLite.
//
// Tests and tools start it in-process:
//   ty::server::ServerConfig config;
//   config.port = 0;                       // pick a free port
//   config.cert_path = ...; config.key_path = ...; config.db_path = ...;
//   ty::server::Server server(config);
//   auto port = server.start();            // bound port or an error
//   ...
//   server.stop();                         // also done by the destructor
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace ty::server {

// Per-address request budget: a bucket of `burst` requests refilled at `per_second`.
struct RateLimit {
  double per_second = 50.0;
  double burst = 200.0;
};

// The relays (WebSocket at /v1/relay and TCP). Their state lives in this process:
// both ends of a session must reach the same instance.
struct RelaySettings {
  // Frames an end sends before its peer has joined wait here; past either bound the
  // end is closed.
  std::size_t backlog_frames = 64;
  std::size_t backlog_bytes = 8 * 1024 * 1024;
  // An end whose peer has not joined within this time is closed.
  std::chrono::milliseconds alone_timeout{std::chrono::seconds(60)};
  // A connection must send its join within this time.
  std::chrono::milliseconds join_timeout{std::chrono::seconds(10)};
  // How often the relay looks whether the sessions it carries were closed or expired.
  std::chrono::milliseconds session_check{std::chrono::seconds(1)};
  // A WebSocket relay connection that has received nothing for half this time is
  // pinged, and closed when nothing arrives in the other half either.
  std::chrono::milliseconds ws_idle_timeout{std::chrono::seconds(300)};
};

inline constexpr unsigned kDefaultScryptLog2N = 17;

// Connection limits of one listener. When a limit is reached, the connection that has
// waited longest without doing anything (handshake or join not done, or idle between
// requests) is closed for the newcomer; when every connection is at work, the
// newcomer is refused.
struct ConnectionCaps {
  std::size_t total = 1024;
  std::size_t per_address = 64;
};

struct ConnectionSettings {
  ConnectionCaps https{1024, 128};
  ConnectionCaps websocket_relay{1024, 64};
  ConnectionCaps tcp_relay{1024, 64};
  std::chrono::milliseconds tls_handshake_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds request_head_timeout{std::chrono::seconds(10)};  // first request
  std::chrono::milliseconds keep_alive_timeout{std::chrono::seconds(30)};    // between requests
  std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};
  // An answer must be read by the client within this time, else it is dropped with
  // its connection.
  std::chrono::milliseconds reply_timeout{std::chrono::seconds(20)};
  // Large answers (envelope pages) held in memory at once; past it they get 503.
  std::size_t reply_budget_bytes = 256u * 1024 * 1024;
};

struct ServerConfig {
  std::string listen_address = "127.0.0.1";
  std::uint16_t port = 8443;  // 0: let the system choose; start() returns the bound port
  std::filesystem::path cert_path = "server/certs/server.crt";  // PEM chain
  std::filesystem::path key_path = "server/certs/server.key";   // PEM private key
  std::filesystem::path db_path = "server/data/tessary.db";

  // Connection requests without a valid operator token are refused ("auth_required")
  // unless this is set.
  bool allow_requests_without_operator = false;

  unsigned worker_threads = 4;
  ConnectionSettings connections{};

  // Signed proofs (presence records, decisions) are accepted only while their timestamp
  // lies within this distance of the server clock.
  std::chrono::milliseconds proof_window{std::chrono::minutes(5)};
  // A device counts as online this long after its last proof.
  std::chrono::milliseconds online_window{std::chrono::seconds(45)};
  std::chrono::milliseconds request_ttl{std::chrono::minutes(5)};
  std::chrono::milliseconds session_ttl{std::chrono::hours(8)};
  std::chrono::milliseconds session_token_ttl{std::chrono::minutes(5)};
  std::chrono::milliseconds operator_token_ttl{std::chrono::hours(1)};

  // What one session may keep on the server: envelopes per direction (count, and hex
  // digits of nonce and ciphertext), and audit events.
  std::uint64_t envelope_quota_count = 100000;
  std::uint64_t envelope_quota_bytes = 512ULL * 1024 * 1024;
  unsigned max_events_per_session = 1000;

  // Devices whose last proof lies further back than this, and that have no open
  // session, are forgotten (they bind their key again with their next proof). The
  // sweep runs every maintenance_interval, with the expired nonces, tokens and envelopes.
  std::chrono::milliseconds device_retention{std::chrono::days(180)};
  std::chrono::milliseconds maintenance_interval{std::chrono::minutes(5)};

  RateLimit rate_limit{};                 // every request, per client address
  RateLimit login_rate_limit{0.2, 10.0};  // login attempts, per client address
  // Failed logins are counted per operator name and client address: after
  // login_failures_before_wait failures in a row that pair waits login_first_wait,
  // doubled with each further failure up to login_longest_wait.
  unsigned login_failures_before_wait = 5;
  std::chrono::milliseconds login_first_wait{std::chrono::seconds(30)};
  std::chrono::milliseconds login_longest_wait{std::chrono::minutes(15)};
  // Passwords are checked on threads of their own; at most login_hash_queue logins
  // wait for them, and the ones beyond are refused at once ("rate_limited").
  unsigned login_hash_threads = 2;
  unsigned login_hash_queue = 8;

  // scrypt cost for new operator passwords (N = 2^log2_n). A stored hash of a lower
  // cost is replaced at the operator's next good login.
  unsigned scrypt_log2_n = kDefaultScryptLog2N;

  // The TCP relay's port on listen_address: 0 lets the system choose (see
  // Server::tcp_relay_port), kTcpRelayDisabled turns the TCP relay off.
  int tcp_relay_port = 0;
  RelaySettings relay{};
  // Each relay I/O thread stays on a CPU of its own, among the last of the CPUs the
  // process may use, when the relay threads take at most half of them.
  bool pin_relay_threads = true;
};

inline constexpr int kTcpRelayDisabled = -1;

enum class ServerErrorKind : std::uint8_t { Config, Storage, Tls, Listen, Operator };

struct ServerError {
  ServerErrorKind kind;
  std::string message;
};

class Server {
 public:
  explicit Server(ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the database (creating or migrating its schema), loads the certificate and
  // starts listening. Returns the bound port.
  std::expected<std::uint16_t, ServerError> start();

  // Stops accepting, lets requests in progress finish (bounded wait) and closes
  // everything. Safe to call twice.
  void stop();

  // The bound port once started, else 0.
  std::uint16_t port() const;
  // The TCP relay's bound port once started, else 0 (also when it is turned off).
  std::uint16_t tcp_relay_port() const;

 private:
  struct Running;
  ServerConfig config_;
  std::unique_ptr<Running> running_;
};

// Creates or replaces the operator account `name` in the database at db_path, storing
// the password as an scrypt hash; replacing it ends every token of the operator.
// Names are 1 to 64 characters without control characters; passwords must not be empty.
std::expected<void, ServerError> add_operator(const std::filesystem::path& db_path,
                                              std::string_view name, std::string_view password,
                                              unsigned scrypt_log2_n = kDefaultScryptLog2N);

}  // namespace ty::server
