#pragma once
// The HTTPS front: accepts TLS connections, reads HTTP/1.1 requests with keep-alive
// and hands each to a RequestHandler on a fixed pool of worker threads.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "connection_gate.hpp"
#include "http_types.hpp"

namespace ty::server {

class RelayHub;

// The WebSocket relay's I/O threads.
inline constexpr unsigned kWsRelayThreads = 2;

struct ListenerConfig {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  std::filesystem::path cert_path;
  std::filesystem::path key_path;
  unsigned threads = 4;
  ConnectionLimits limits{};     // HTTPS connections, WebSocket relay ends not included
  ConnectionLimits ws_limits{};  // WebSocket relay ends
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds head_timeout{std::chrono::seconds(10)};  // first request's head
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};  // waiting for the next request
  std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};  // reading a body
  std::chrono::milliseconds reply_timeout{std::chrono::seconds(20)};  // writing an answer
  // Answers larger than a small one count against this budget while they are being
  // written; one that would pass it is replaced by a 503 "busy".
  std::size_t reply_budget_bytes = 256u * 1024 * 1024;
  std::chrono::milliseconds drain_timeout{
      std::chrono::seconds(5)};  // how long stop() lets requests finish
  // When set, WebSocket upgrades at /v1/relay become relay connections of this hub,
  // served on kWsRelayThreads threads of their own; ws_relay_cpus, when not empty,
  // names the CPU each of them stays on.
  std::shared_ptr<RelayHub> relay;
  std::vector<int> ws_relay_cpus;
};

class HttpsListener {
 public:
  // Binds, loads the certificate and key, and starts the worker threads.
  // The handler must outlive the listener.
  static std::expected<std::unique_ptr<HttpsListener>, std::string> start(
      const ListenerConfig& config, RequestHandler& handler);

  virtual ~HttpsListener() = default;
  virtual std::uint16_t port() const = 0;
  // Stops accepting, closes idle connections, lets requests in progress finish
  // within drain_timeout, then ends the workers. Idempotent.
  virtual void stop() = 0;
};

}  // namespace ty::server
