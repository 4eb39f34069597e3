/*
 * Refills a bucket only when its address asks again, from the time passed since, so no timer runs;
 * one mutex guards list and map together.
 */
#include "rate_limiter.hpp"

#include <algorithm>

namespace ty::server {

bool RateLimiter::allow(std::string_view address, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  Bucket* bucket = nullptr;
  if (auto found = buckets_.find(address); found != buckets_.end()) {
    order_.splice(order_.end(), order_, found->second);
    bucket = &*found->second;
    const double elapsed = std::chrono::duration<double>(now - bucket->refilled).count();
    // At 2 tokens per second and a burst of 10, a bucket holding 1 has 4 after 1.5 s and stops at
    // 10.
    bucket->tokens = std::min(limit_.burst, bucket->tokens + elapsed * limit_.per_second);
    bucket->refilled = now;
  } else {
    if (buckets_.size() >= max_tracked_) {
      // The map entry goes first: its key views the string that pop_front frees.
      buckets_.erase(order_.front().address);
      order_.pop_front();
    }
    order_.push_back(Bucket{std::string(address), limit_.burst, now});
    bucket = &order_.back();
    buckets_.emplace(bucket->address, std::prev(order_.end()));
  }
  if (bucket->tokens < 1.0) return false;
  bucket->tokens -= 1.0;
  return true;
}

std::size_t RateLimiter::tracked() const {
  std::lock_guard lock(mutex_);
  return buckets_.size();
}

}  // namespace ty::server
