#pragma once
// Per-address token buckets. Counting requests is per instance by nature; behind a
// load balancer each instance enforces its share.
//
// The table holds at most `max_tracked` addresses. When a new address comes and the
// table is full, the bucket that was used longest ago goes: it has had the most time
// to refill, so forgetting it gives its address the least.
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ty/server/server.hpp"

namespace ty::server {

class RateLimiter {
 public:
  static constexpr std::size_t kDefaultTracked = 65536;

  explicit RateLimiter(RateLimit limit, std::size_t max_tracked = kDefaultTracked)
      : limit_(limit), max_tracked_(max_tracked == 0 ? 1 : max_tracked) {}

  // Takes one request from the address's bucket; false when it is empty.
  bool allow(std::string_view address, std::chrono::steady_clock::time_point now);

  // Addresses with a bucket (for tests).
  std::size_t tracked() const;

 private:
  struct Bucket {
    std::string address;
    double tokens;
    std::chrono::steady_clock::time_point refilled;
  };
  using Order = std::list<Bucket>;  // least recently used first

  RateLimit limit_;
  std::size_t max_tracked_;
  mutable std::mutex mutex_;
  Order order_;
  std::unordered_map<std::string_view, Order::iterator> buckets_;  // keys view into order_
};

}  // namespace ty::server
