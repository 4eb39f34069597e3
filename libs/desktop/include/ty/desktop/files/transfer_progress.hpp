#pragma once
// Byte counts of one transfer and the speed and time left derived from them.
// The clock is passed in so that tests can move time by hand.
#include <chrono>
#include <cstdint>
#include <functional>

namespace ty::desktop::files {

using MonotonicClock = std::chrono::steady_clock;
// Reads the monotonic clock; the store takes one so tests can give a fake.
using ClockSource = std::function<MonotonicClock::time_point()>;

class TransferProgress {
 public:
  TransferProgress(std::uint64_t total, MonotonicClock::time_point started)
      : total_(total), started_(started) {}

  void advance(std::uint64_t n) { done_ += n; }
  void set_done(std::uint64_t value) { done_ = value; }

  std::uint64_t total() const { return total_; }
  std::uint64_t done() const { return done_; }
  MonotonicClock::time_point started() const { return started_; }

  // Average bytes per second since the start (elapsed time floored at 1 ms).
  std::uint64_t speed_bps(MonotonicClock::time_point now) const;
  // Whole seconds left at that speed; 0 when the speed is 0 or nothing is left.
  std::uint64_t eta_secs(MonotonicClock::time_point now) const;

 private:
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  MonotonicClock::time_point started_;
};

}  // namespace ty::desktop::files
