#include "rate_limiter.hpp"

#include <algorithm>

namespace ty::server {
namespace {
constexpr std::size_t kMaxTrackedAddresses = 65536;
}

bool RateLimiter::allow(std::string_view address, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (buckets_.size() >= kMaxTrackedAddresses) forget_full_buckets(now);
  auto [it, inserted] = buckets_.try_emplace(std::string(address), Bucket{limit_.burst, now});
  Bucket& bucket = it->second;
  if (!inserted) {
    const double elapsed = std::chrono::duration<double>(now - bucket.refilled).count();
    bucket.tokens = std::min(limit_.burst, bucket.tokens + elapsed * limit_.per_second);
    bucket.refilled = now;
  }
  if (bucket.tokens < 1.0) return false;
  bucket.tokens -= 1.0;
  return true;
}

void RateLimiter::forget_full_buckets(std::chrono::steady_clock::time_point now) {
  std::erase_if(buckets_, [&](const auto& entry) {
    const double elapsed = std::chrono::duration<double>(now - entry.second.refilled).count();
    return entry.second.tokens + elapsed * limit_.per_second >= limit_.burst;
  });
  // Under a flood of distinct addresses nothing may be full: start over rather than grow.
  if (buckets_.size() >= kMaxTrackedAddresses) buckets_.clear();
}

}  // namespace ty::server
