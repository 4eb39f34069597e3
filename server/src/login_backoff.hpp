#pragma once
// Failed operator logins, counted per operator name and client address. After a few
// failures in a row the pair must wait before it may try again, and each further
// failure doubles the wait up to a ceiling. Only that pair waits: the operator still
// logs in from another address, and the same name from another address is not
// slowed. Names that are no account are counted exactly like real ones, so the
// answers never tell the two apart.
//
// The table is bounded: when it is full, the pair whose last failure lies furthest
// back is forgotten.
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ty::server {

struct LoginBackoffSettings {
  unsigned free_failures = 5;  // failures in a row before the first wait
  std::chrono::milliseconds first_wait{std::chrono::seconds(30)};
  std::chrono::milliseconds longest_wait{std::chrono::minutes(15)};
  std::size_t max_tracked = 65536;
};

class LoginBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LoginBackoff(LoginBackoffSettings settings) : settings_(settings) {}

  // How long the pair must still wait; none when it may try now.
  std::optional<Clock::duration> waiting(std::string_view name, std::string_view address,
                                         Clock::time_point now) const;
  void record_failure(std::string_view name, std::string_view address, Clock::time_point now);
  void record_success(std::string_view name, std::string_view address);

 private:
  struct Entry {
    std::string key;
    unsigned failures = 0;
    Clock::time_point blocked_until{};
  };
  using Order = std::list<Entry>;  // least recent failure first

  static std::string key_of(std::string_view name, std::string_view address);

  LoginBackoffSettings settings_;
  mutable std::mutex mutex_;
  Order order_;
  std::unordered_map<std::string_view, Order::iterator> entries_;  // keys view into order_
};

}  // namespace ty::server
