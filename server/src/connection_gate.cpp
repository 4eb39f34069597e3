/*
 * Keeps the books behind admission: a list entry, an index by id and a count per address, changed
 * together under one mutex. admit() enters a connection and hands out a Place, whose destructor
 * calls release() and whose set_phase() moves the entry between the two lists. A victim leaves the
 * books before its close function runs, so its own Place later finds nothing to release.
 */
#include "connection_gate.hpp"
#include <utility>

#include "ty/core/logging/log.hpp"

namespace ty::server {

// Counts the event before deciding, so a report includes the current one. With a one-second
// interval, events at 0, 300, 600 and 1100 ms return 1, 0, 0 and 3.
std::uint64_t BoundedLog::admit(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  ++held_;
  if (!first_ && now - last_ < interval_) return 0;
  first_ = false;
  last_ = now;
  return std::exchange(held_, 0);
}

std::shared_ptr<ConnectionGate> ConnectionGate::create(std::string name, ConnectionLimits limits) {
  // The constructor is private, so make_shared cannot reach it. Shared ownership is required
  // because admit() calls shared_from_this().
  return std::shared_ptr<ConnectionGate>(new ConnectionGate(std::move(name), limits));
}

ConnectionGate::Place::~Place() {
  gate_->release(id_);
}

void ConnectionGate::Place::set_phase(Phase phase) {
  gate_->change_phase(id_, phase);
}

std::unique_ptr<ConnectionGate::Place> ConnectionGate::admit(std::string_view address,
                                                             std::function<void()> close) {
  std::function<void()> closers[2];
  std::unique_ptr<Place> place;
  {
    std::lock_guard lock(mutex_);
    const std::string key(address);
    const auto found = per_address_.find(key);
    const std::size_t of_address = found == per_address_.end() ? 0 : found->second;
    bool admitted = true;
    if (of_address >= limits_.per_address) {
      closers[0] = take_victim_locked(&key);
      // An empty function means no victim was found, so callers of admit() must pass a non-empty
      // close.
      admitted = static_cast<bool>(closers[0]);
    }
    // Checked after the per-address limit because a victim taken there has already lowered the
    // total. One newcomer thus displaces at most one connection.
    if (admitted && by_id_.size() >= limits_.total) {
      closers[1] = take_victim_locked(nullptr);
      admitted = static_cast<bool>(closers[1]);
    }
    if (admitted) {
      const std::uint64_t id = next_id_++;
      waiting_.push_back(Entry{id, key, Phase::Opening, std::move(close)});
      by_id_.emplace(id, std::prev(waiting_.end()));
      ++per_address_[key];
      place.reset(new Place(shared_from_this(), id));
    } else if (const auto count = refusal_log_.admit(Clock::now()); count > 0) {
      core::log_warn("ty_server::http", "connection refused: limit reached",
                     {{"listener", name_},
                      {"remote", address},
                      {"refused", count},
                      {"live", static_cast<std::uint64_t>(by_id_.size())}});
    }
  }
  // Closed outside the lock: a close function may end up releasing other places.
  for (auto& close_victim : closers) {
    if (close_victim) close_victim();
  }
  return place;
}

std::function<void()> ConnectionGate::take_victim_locked(const std::string* address) {
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (address != nullptr && it->address != *address) continue;
    auto close = std::move(it->close);
    forget_locked(it);
    return close;
  }
  return {};
}

void ConnectionGate::forget_locked(List::iterator entry) {
  if (auto count = per_address_.find(entry->address); count != per_address_.end()) {
    if (--count->second == 0) per_address_.erase(count);
  }
  // The list node goes last, since its address, id and phase are read until then. Addresses whose
  // count reaches zero were dropped above, so the map does not grow with past clients.
  by_id_.erase(entry->id);
  (entry->phase == Phase::Working ? working_ : waiting_).erase(entry);
}

void ConnectionGate::release(std::uint64_t id) {
  std::function<void()> close;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  // The id is absent when the connection was taken as a victim; its count was given back then and
  // must not be lowered twice.
  if (auto found = by_id_.find(id); found != by_id_.end()) {
    close = std::move(found->second->close);
    forget_locked(found->second);
  }
}

void ConnectionGate::change_phase(std::uint64_t id, Phase phase) {
  std::lock_guard lock(mutex_);
  const auto found = by_id_.find(id);
  if (found == by_id_.end()) return;  // closed for a newcomer meanwhile
  const auto entry = found->second;
  // Splicing moves the node without invalidating its iterator, so by_id_ needs no update. Opening
  // to Idle stays within waiting_ but still goes to the back.
  List& from = entry->phase == Phase::Working ? working_ : waiting_;
  List& to = phase == Phase::Working ? working_ : waiting_;
  entry->phase = phase;
  // Moved to the back: a connection that starts waiting again waits from now on.
  to.splice(to.end(), from, entry);
}

std::size_t ConnectionGate::total() const {
  std::lock_guard lock(mutex_);
  return by_id_.size();
}

std::size_t ConnectionGate::count_of(std::string_view address) const {
  std::lock_guard lock(mutex_);
  const auto found = per_address_.find(std::string(address));
  return found == per_address_.end() ? 0 : found->second;
}

}  // namespace ty::server
