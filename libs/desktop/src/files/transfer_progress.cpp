/*
 * Works out a transfer's average speed since its start and the time left at that speed.
 */
#include "ty/desktop/files/transfer_progress.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ty::desktop::files {

std::uint64_t TransferProgress::speed_bps(MonotonicClock::time_point now) const {
  const auto elapsed_ns =
      now > started_ ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - started_).count()
                     : std::int64_t{0};
  // The floor of one millisecond prevents a division by zero.
  const double elapsed = std::max(static_cast<double>(elapsed_ns) / 1e9, 0.001);
  const double rate = static_cast<double>(done_) / elapsed;
  if (!(rate > 0)) return 0;
  // Converting a double this large to 64 bits would be undefined.
  if (rate >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

std::uint64_t TransferProgress::eta_secs(MonotonicClock::time_point now) const {
  const std::uint64_t speed = speed_bps(now);
  if (speed == 0 || done_ >= total_) return 0;
  // Rounded down: 1000 bytes left at 300 per second give 3.
  return (total_ - done_) / speed;
}

}  // namespace ty::desktop::files
