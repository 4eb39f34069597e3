#pragma once
// How long start-up took and how long the process has run.
#include <chrono>
#include <cstdint>
#include <optional>

namespace ty::core {

struct StartupClock {
  std::chrono::steady_clock::time_point started;
  std::optional<std::uint64_t> ready_ms;  // empty until start-up is marked complete

  static StartupClock start();

  // Stores and returns the milliseconds since `started`.
  std::uint64_t mark_ready();

  // Whole milliseconds since `started`, rounded down.
  std::uint64_t elapsed_ms() const;
  std::uint64_t elapsed_ms_at(std::chrono::steady_clock::time_point now) const;
};

}  // namespace ty::core
