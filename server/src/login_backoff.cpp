/*
 * Makes a name and address pair wait longer after repeated failed logins. record_failure() counts
 * and sets the end of the wait, waiting() reads what is left of it, and record_success() forgets
 * the pair. One mutex guards both the map that finds entries and the list that holds them, oldest
 * failure first.
 */
#include "login_backoff.hpp"

#include <algorithm>

namespace ty::server {

std::string LoginBackoff::key_of(std::string_view name, std::string_view address) {
  // A NUL cannot occur in a stored operator name nor in an address text.
  std::string key(address);
  key.push_back('\0');
  key.append(name);
  return key;
}

std::optional<LoginBackoff::Clock::duration> LoginBackoff::waiting(std::string_view name,
                                                                   std::string_view address,
                                                                   Clock::time_point now) const {
  const std::string key = key_of(name, address);
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end() || found->second->blocked_until <= now) return std::nullopt;
  return found->second->blocked_until - now;
}

void LoginBackoff::record_failure(std::string_view name, std::string_view address,
                                  Clock::time_point now) {
  std::string key = key_of(name, address);
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    // When full, the pair that failed longest ago loses its count; a max_tracked of 0 acts as 1,
    // so front() has an entry.
    if (entries_.size() >= std::max<std::size_t>(settings_.max_tracked, 1)) {
      entries_.erase(order_.front().key);
      order_.pop_front();
    }
    order_.push_back(Entry{std::move(key), 0, {}});
    found = entries_.emplace(order_.back().key, std::prev(order_.end())).first;
  } else {
    // Splicing keeps the map's iterator valid.
    order_.splice(order_.end(), order_, found->second);
  }
  Entry& entry = *found->second;
  ++entry.failures;
  if (entry.failures < settings_.free_failures) return;
  // The first wait after the free failures, doubled for each failure after it.
  const unsigned doublings = std::min(entry.failures - settings_.free_failures, 30u);
  auto wait = settings_.first_wait;
  // With free_failures 3 and first_wait 1 s, the third failure waits 1 s and the fifth 4 s.
  // Doubling stops at longest_wait, and the min below trims any overshoot.
  for (unsigned i = 0; i < doublings && wait < settings_.longest_wait; ++i) wait *= 2;
  entry.blocked_until = now + std::min(wait, settings_.longest_wait);
}

void LoginBackoff::record_success(std::string_view name, std::string_view address) {
  const std::string key = key_of(name, address);
  std::lock_guard lock(mutex_);
  if (auto found = entries_.find(key); found != entries_.end()) {
    const auto entry = found->second;
    entries_.erase(found);  // before the entry that its key views goes
    order_.erase(entry);
  }
}

}  // namespace ty::server
