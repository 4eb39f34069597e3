#pragma once
// The server's housekeeping thread: at a fixed interval it drops what can no longer
// serve anyone, so that no table grows without bound while the server runs: nonces of
// proofs whose timestamp can no longer pass, expired operator tokens, envelopes of
// sessions that are over, and devices not seen for the retention time.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "storage.hpp"
#include "ty/server/server.hpp"

namespace ty::server {

class Maintenance {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix milliseconds

  Maintenance(Storage& storage, const ServerConfig& config, Clock clock);
  ~Maintenance();
  Maintenance(const Maintenance&) = delete;
  Maintenance& operator=(const Maintenance&) = delete;

  // One pass at once, on the caller's thread (also what the thread runs).
  void run_once();

 private:
  void loop(std::stop_token stop);

  Storage& storage_;
  const ServerConfig& config_;
  Clock clock_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: it runs on the members above
};

}  // namespace ty::server
