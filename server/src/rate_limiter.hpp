#pragma once
// Per-address token buckets. Counting requests is per instance by nature; behind a
// load balancer each instance enforces its share.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ty/server/server.hpp"

namespace ty::server {

class RateLimiter {
 public:
  explicit RateLimiter(RateLimit limit) : limit_(limit) {}

  // Takes one request from the address's bucket; false when it is empty.
  bool allow(std::string_view address, std::chrono::steady_clock::time_point now);

 private:
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point refilled;
  };
  void forget_full_buckets(std::chrono::steady_clock::time_point now);

  RateLimit limit_;
  std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace ty::server
