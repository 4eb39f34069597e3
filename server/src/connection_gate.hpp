#pragma once
// Counts the connections of one listener, in total and per client address, and
// decides who gets a place when a new one comes and the count is at a limit: the
// connection that has been waiting longest without doing anything (a TLS handshake or
// relay join not yet done, or an idle keep-alive) is closed to make room; when every
// connection is at work, the new one is refused. Refusals are logged at a bounded rate.
//
// Free of any socket library: each place carries the function that closes its
// connection, which must only queue the closing and return.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ty/server/server.hpp"

namespace ty::server {

// Lets one log line through per interval and counts the ones held back, for events
// that an attacker can cause at will (refused connections, failed accepts).
class BoundedLog {
 public:
  explicit BoundedLog(std::chrono::milliseconds interval = std::chrono::seconds(1))
      : interval_(interval) {}
  // The number of events to report (this one and those held back since the last
  // report), or 0 when this one is held back.
  std::uint64_t admit(std::chrono::steady_clock::time_point now);

 private:
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::uint64_t held_ = 0;
  std::chrono::steady_clock::time_point last_{};
  bool first_ = true;
};

using ConnectionLimits = ConnectionCaps;

class ConnectionGate : public std::enable_shared_from_this<ConnectionGate> {
 public:
  using Clock = std::chrono::steady_clock;

  // What a connection is doing, which decides whether it may be closed for a newcomer.
  enum class Phase : std::uint8_t {
    Opening,  // accepted, handshake or join not done: may be closed
    Idle,     // waiting for its next request: may be closed
    Working,  // reading a request, answering, or carrying a session: kept
  };

  // A connection's place; gives it back when it goes.
  class Place {
   public:
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    void set_phase(Phase phase);

   private:
    friend class ConnectionGate;
    Place(std::shared_ptr<ConnectionGate> gate, std::uint64_t id)
        : gate_(std::move(gate)), id_(id) {}
    std::shared_ptr<ConnectionGate> gate_;
    std::uint64_t id_;
  };

  // `name` says which listener in the log ("https", "tcp relay", ...).
  static std::shared_ptr<ConnectionGate> create(std::string name, ConnectionLimits limits);

  // A place for a new connection from `address` in the Opening phase, closing an older
  // waiting connection when a limit is reached; none when no place can be made.
  // `close` may be called (once) from any thread while the place is held.
  std::unique_ptr<Place> admit(std::string_view address, std::function<void()> close);

  std::size_t total() const;
  std::size_t count_of(std::string_view address) const;

 private:
  struct Entry {
    std::uint64_t id;
    std::string address;
    Phase phase;
    std::function<void()> close;
  };
  using List = std::list<Entry>;

  ConnectionGate(std::string name, ConnectionLimits limits)
      : name_(std::move(name)), limits_(limits) {}

  void release(std::uint64_t id);
  void change_phase(std::uint64_t id, Phase phase);
  // Takes the longest-waiting closable connection (of `address` when given) off the
  // books and returns its close function; empty when there is none.
  std::function<void()> take_victim_locked(const std::string* address);
  void forget_locked(List::iterator entry);

  const std::string name_;
  const ConnectionLimits limits_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  List waiting_;  // Opening and Idle, longest waiting first
  List working_;
  std::unordered_map<std::uint64_t, List::iterator> by_id_;
  std::unordered_map<std::string, std::size_t> per_address_;
  BoundedLog refusal_log_;
};

}  // namespace ty::server
