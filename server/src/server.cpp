/*
 * Starts and stops the whole server, and adds operators to its database. start() builds the parts
 * from the storage upwards inside a local Running, which becomes running_ only once the HTTPS
 * listener is up; a failure on the way destroys what was built and leaves the server stopped.
 * stop() shuts the parts down in an order of its own before destroying them. add_operator stands
 * apart: it opens the database itself and needs no Server object.
 */
#include "ty/server/server.hpp"

#include <sys/resource.h>

#include <algorithm>

#include "api.hpp"
#include "https_listener.hpp"
#include "maintenance.hpp"
#include "relay_cpus.hpp"
#include "relay_hub.hpp"
#include "relay_tcp.hpp"
#include "secrets.hpp"
#include "sqlite_storage.hpp"
#include "ty/core/logging/log.hpp"
#include "ty/core/text.hpp"
#include "ty/core/time.hpp"

namespace ty::server {
namespace {

// The TCP relay's I/O threads.
constexpr unsigned kTcpRelayThreads = 2;

// Descriptors kept for everything that is not a connection: the database and its
// journal, the logs, the event loops.
constexpr std::size_t kReservedDescriptors = 64;

// Connection limits beyond what the process's descriptors can carry are lowered, in
// proportion, so that one listener can never take the descriptors the others need.
ConnectionSettings fit_to_descriptors(ConnectionSettings settings, bool tcp_relay) {
  rlimit limit{};
  // Without a readable or finite limit there is nothing to fit to, so the settings stay as
  // configured.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return settings;
  const auto available = static_cast<std::size_t>(limit.rlim_cur);
  // A limit of 1024 leaves 960 for connections. At 128 or below the full reserve would take too
  // much, so half is used: 100 leaves 50.
  const std::size_t budget =
      available > 2 * kReservedDescriptors ? available - kReservedDescriptors : available / 2;
  // The TCP relay stands last so that the count below can leave it out when it is disabled; its
  // caps are then neither counted nor changed.
  ConnectionCaps* caps[] = {&settings.https, &settings.websocket_relay, &settings.tcp_relay};
  const std::size_t listeners = tcp_relay ? 3 : 2;
  std::size_t wanted = 0;
  for (std::size_t i = 0; i < listeners; ++i) wanted += caps[i]->total;
  if (wanted <= budget) return settings;
  for (std::size_t i = 0; i < listeners; ++i) {
    const std::size_t before = caps[i]->total;
    // Multiplying before dividing keeps the proportion in integers: with a budget of 960, totals
    // of 2000, 1000 and 1000 become 480, 240 and 240. Rounding goes down, and the floor of 1 keeps
    // a small share from becoming no connections at all.
    caps[i]->total = std::max<std::size_t>(1, before * budget / wanted);
    // One address may not be allowed more than the lowered total.
    caps[i]->per_address = std::min(caps[i]->per_address, caps[i]->total);
  }
  core::log_warn("ty_server::server", "connection limits lowered to the descriptor limit",
                 {{"descriptors", static_cast<std::uint64_t>(available)},
                  {"https", static_cast<std::uint64_t>(settings.https.total)},
                  {"websocket_relay", static_cast<std::uint64_t>(settings.websocket_relay.total)},
                  {"tcp_relay", static_cast<std::uint64_t>(settings.tcp_relay.total)}});
  return settings;
}

// The CPU each relay thread keeps to (empty: the threads stay free).
struct RelayThreadCpus {
  std::vector<int> websocket;
  std::vector<int> tcp;
};

// Both kinds of relay thread are planned in one call and share its result. An empty plan gives two
// empty lists, which leaves the threads unpinned.
RelayThreadCpus plan_relay_thread_cpus(bool with_tcp_relay) {
  const unsigned threads = kWsRelayThreads + (with_tcp_relay ? kTcpRelayThreads : 0);
  const std::vector<int> cpus = plan_relay_cpus(allowed_cpus(), threads);
  if (cpus.empty()) return {};
  std::string named;
  for (int cpu : cpus) named += (named.empty() ? "" : ",") + std::to_string(cpu);
  core::log_info("ty_server::server", "relay threads kept on CPUs of their own", {{"cpus", named}});
  // The WebSocket threads get the last kWsRelayThreads entries and the TCP threads those before
  // them. This relies on a plan that is not empty having at least kWsRelayThreads entries; without
  // the TCP relay, a plan of just that length leaves the TCP list empty.
  return {{cpus.end() - kWsRelayThreads, cpus.end()}, {cpus.begin(), cpus.end() - kWsRelayThreads}};
}

}  // namespace

// Members are destroyed from the last to the first, so storage must stay at the top: the API, the
// hub and maintenance are all built on it and have to be gone before it.
struct Server::Running {
  std::unique_ptr<Storage> storage;
  std::unique_ptr<Api> api;
  std::unique_ptr<HttpsListener> listener;
  std::shared_ptr<RelayHub> relay_hub;
  std::unique_ptr<TcpRelay> tcp_relay;
  std::unique_ptr<Maintenance> maintenance;
};

Server::Server(ServerConfig config) : config_(std::move(config)) {}

Server::~Server() {
  stop();
}

std::expected<std::uint16_t, ServerError> Server::start() {
  // Starting twice is no error: the second call changes nothing and returns the port of the
  // running listener.
  if (running_) return running_->listener->port();
  auto storage = open_sqlite_storage(config_.db_path);
  if (!storage) {
    return std::unexpected(ServerError{ServerErrorKind::Storage, storage.error().message});
  }
  auto running = std::make_unique<Running>();
  running->storage = std::move(*storage);
  running->api = std::make_unique<Api>(config_, *running->storage);

  ListenerConfig listen;
  // The name is replaced by the IPv4 loopback address, so no lookup decides between IPv4 and IPv6.
  // The TCP relay listens on the same address.
  listen.address = config_.listen_address == "localhost" ? "127.0.0.1" : config_.listen_address;
  listen.port = config_.port;
  listen.cert_path = config_.cert_path;
  listen.key_path = config_.key_path;
  listen.threads = config_.worker_threads;
  // Fitted once for all listeners together, since they draw on the same descriptors.
  const ConnectionSettings connections =
      fit_to_descriptors(config_.connections, config_.tcp_relay_port != kTcpRelayDisabled);
  listen.limits = connections.https;
  listen.ws_limits = connections.websocket_relay;
  listen.handshake_timeout = connections.tls_handshake_timeout;
  listen.head_timeout = connections.request_head_timeout;
  listen.idle_timeout = connections.keep_alive_timeout;
  listen.body_timeout = connections.body_timeout;
  listen.reply_timeout = connections.reply_timeout;
  listen.reply_budget_bytes = connections.reply_budget_bytes;
  // Made before either listener because both are handed this one hub.
  running->relay_hub = std::make_shared<RelayHub>(*running->storage, config_.relay);
  listen.relay = running->relay_hub;
  const bool with_tcp_relay = config_.tcp_relay_port != kTcpRelayDisabled;
  RelayThreadCpus relay_cpus =
      config_.pin_relay_threads ? plan_relay_thread_cpus(with_tcp_relay) : RelayThreadCpus{};
  listen.ws_relay_cpus = std::move(relay_cpus.websocket);
  // Must come before the cast to 16 bits below, which would silently turn 70000 into port 4464.
  if (config_.tcp_relay_port > 65535 || config_.tcp_relay_port < kTcpRelayDisabled) {
    return std::unexpected(ServerError{ServerErrorKind::Config, "tcp relay port out of range"});
  }
  if (with_tcp_relay) {
    auto tcp_relay = TcpRelay::start(
        listen.address, static_cast<std::uint16_t>(config_.tcp_relay_port), kTcpRelayThreads,
        std::move(relay_cpus.tcp), running->relay_hub, connections.tcp_relay);
    if (!tcp_relay) return std::unexpected(ServerError{ServerErrorKind::Listen, tcp_relay.error()});
    running->tcp_relay = std::move(*tcp_relay);
  }
  running->relay_hub->start();
  running->maintenance = std::make_unique<Maintenance>(
      *running->storage, config_, [] { return static_cast<std::int64_t>(core::unix_millis()); });
  // Last of all, so that the storage, the API, the hub and maintenance are in place when the first
  // request arrives.
  auto listener = HttpsListener::start(listen, *running->api);
  if (!listener) return std::unexpected(ServerError{ServerErrorKind::Listen, listener.error()});
  running->listener = std::move(*listener);
  // From here on the server counts as running: port(), tcp_relay_port() and stop() all go by
  // running_.
  running_ = std::move(running);

  core::log_info("ty_server::server", "server listening",
                 {{"address", config_.listen_address},
                  {"port", unsigned{running_->listener->port()}},
                  {"requests_without_operator", config_.allow_requests_without_operator}});
  return running_->listener->port();
}

void Server::stop() {
  // Makes stop() harmless before start() and when repeated, which the destructor relies on after
  // an explicit stop.
  if (!running_) return;
  running_->maintenance.reset();
  // The relay ends first, while their connections can still say goodbye.
  running_->relay_hub->stop();
  if (running_->tcp_relay) running_->tcp_relay->stop();
  running_->listener->stop();
  // Logins still waiting for a hashing thread hold connections of the listener: they
  // go before the listener does.
  running_->api->stop();
  // Destroyed only after the parts above have been stopped.
  running_.reset();
  core::log_info("ty_server::server", "server stopped");
}

std::uint16_t Server::port() const {
  return running_ ? running_->listener->port() : 0;
}

std::uint16_t Server::tcp_relay_port() const {
  // 0 both when the server is stopped and when the TCP relay is disabled.
  return running_ && running_->tcp_relay ? running_->tcp_relay->port() : 0;
}

std::expected<void, ServerError> add_operator(const std::filesystem::path& db_path,
                                              std::string_view name, std::string_view password,
                                              unsigned scrypt_log2_n) {
  // The name must equal its own cleaned and trimmed form, so " bob" is refused instead of being
  // stored as something the caller did not type.
  if (name.empty() || core::clean_chars(name, 64) != name || core::trim_white_space(name) != name ||
      !core::is_valid_utf8(name)) {
    return std::unexpected(ServerError{
        ServerErrorKind::Operator,
        "operator name must be 1 to 64 characters, without control characters or outer spaces"});
  }
  if (password.empty()) {
    return std::unexpected(ServerError{ServerErrorKind::Operator, "password must not be empty"});
  }
  // Hashed before the database is opened, so a cost out of range, such as 25, fails without
  // touching it.
  auto hash = hash_password(password, scrypt_log2_n);
  if (!hash) return std::unexpected(ServerError{ServerErrorKind::Operator, hash.error()});
  auto storage = open_sqlite_storage(db_path);
  if (!storage) {
    return std::unexpected(ServerError{ServerErrorKind::Storage, storage.error().message});
  }
  if (auto put =
          (*storage)->put_operator(name, *hash, static_cast<std::int64_t>(core::unix_millis()));
      !put) {
    return std::unexpected(ServerError{ServerErrorKind::Storage, put.error().message});
  }
  return {};
}

}  // namespace ty::server
