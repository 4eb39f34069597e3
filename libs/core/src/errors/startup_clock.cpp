/*
 * Measures whole milliseconds since start() on the steady clock, which wall-clock changes cannot
 * disturb; mark_ready() stores the current figure, and calling it again overwrites it.
 */
#include "ty/core/startup_clock.hpp"

namespace ty::core {

StartupClock StartupClock::start() {
  return {std::chrono::steady_clock::now(), std::nullopt};
}

std::uint64_t StartupClock::mark_ready() {
  ready_ms = elapsed_ms();
  return *ready_ms;
}

std::uint64_t StartupClock::elapsed_ms() const {
  return elapsed_ms_at(std::chrono::steady_clock::now());
}

std::uint64_t StartupClock::elapsed_ms_at(std::chrono::steady_clock::time_point now) const {
  // Keeps a negative difference from wrapping to a huge unsigned count.
  if (now <= started) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
}

}  // namespace ty::core
