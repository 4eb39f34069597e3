#pragma once
// The TCP relay: plain TCP on a port of its own, every frame in one carrier record
// (a 32-bit big-endian length, then the frame). The first record must be a join;
// the hub answers it and pairs the two ends of a session, whether the other end came
// over TCP or over the WebSocket relay.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "connection_gate.hpp"
#include "relay_hub.hpp"

namespace ty::server {

class TcpRelay {
 public:
  // Binds address:port (port 0: the system chooses) and starts `threads` I/O threads;
  // `cpus`, when not empty, names the CPU each of them stays on (see relay_cpus.hpp).
  // Connections beyond `limits` close the longest-waiting unjoined one, or are refused.
  static std::expected<std::unique_ptr<TcpRelay>, std::string> start(
      const std::string& address, std::uint16_t port, unsigned threads, std::vector<int> cpus,
      std::shared_ptr<RelayHub> hub, ConnectionLimits limits);

  virtual ~TcpRelay() = default;
  virtual std::uint16_t port() const = 0;
  // Stops accepting, cuts every connection and ends the threads. Idempotent.
  virtual void stop() = 0;
};

}  // namespace ty::server
