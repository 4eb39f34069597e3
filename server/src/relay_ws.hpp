#pragma once
// The WebSocket relay at /v1/relay on the API port. The HTTPS listener hands over a
// connection whose request asks for the WebSocket upgrade; from then on each binary
// message is one relay frame, the first one the join. Included only by translation
// units that already compile Boost.Beast.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "connection_gate.hpp"
#include "relay_hub.hpp"
#include "tls_stream.hpp"

namespace ty::server {

inline constexpr std::string_view kRelayPath = "/v1/relay";

// True for a WebSocket upgrade request.
bool is_websocket_upgrade(
    const boost::beast::http::request<boost::beast::http::string_body>& request);

// The relay ends' I/O threads, each with an io_context of its own: an end's handlers
// all run on its thread, and what an end posts to itself wakes no other thread.
class WsRelayThreads {
 public:
  // `cpus`, when not empty, names the CPU each thread stays on (see relay_cpus.hpp).
  WsRelayThreads(unsigned count, std::vector<int> cpus);
  ~WsRelayThreads();
  WsRelayThreads(const WsRelayThreads&) = delete;
  WsRelayThreads& operator=(const WsRelayThreads&) = delete;

  // The thread of the next end, in turn.
  boost::asio::any_io_executor next();
  // Ends the threads (ends still open go with them) and joins them. Idempotent.
  void stop();

 private:
  struct Worker;
  std::vector<int> cpus_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopped_{false};
};

// Completes the upgrade on `stream` (TLS already up, no operation in progress) and
// serves the relay on it on one of `threads`, once `gate` has given the connection a
// place (else the connection is closed).
void start_ws_relay(TlsStream stream,
                    boost::beast::http::request<boost::beast::http::string_body> request,
                    std::shared_ptr<RelayHub> hub, std::string remote,
                    const std::shared_ptr<ConnectionGate>& gate, WsRelayThreads& threads);

}  // namespace ty::server
