#pragma once
// The performance snapshot: activity mode, start-up and up time, the
// process's processor share and memory, the poll interval, the fixed budgets
// and the figures of a running viewer stream.
#include <cstdint>
#include <mutex>
#include <optional>

#include "ty/core/startup_clock.hpp"
#include "ty/desktop/app/app_state.hpp"
#include "ty/desktop/app/records.hpp"

namespace ty::desktop::app {

// 0 idle, 1 a connection request pending, 2 a session open.
enum class ActivityLevel : std::uint8_t { Idle = 0, Active = 1, Session = 2 };

ActivityLevel activity_level(AppState& state);
std::string_view activity_mode(ActivityLevel level);    // "idle", "active", "session"
std::uint64_t poll_interval_secs(ActivityLevel level);  // 5, 2, 1

// One reading of the operating system's counters; each part is absent when
// it cannot be read. Times are in 100-ns units.
struct PerfCounters {
  std::optional<std::uint64_t> working_set_bytes;
  std::optional<std::uint64_t> private_bytes;
  std::optional<std::uint64_t> process_time;        // kernel + user time of the process
  std::optional<std::uint64_t> system_kernel_time;  // idle time included
  std::optional<std::uint64_t> system_user_time;
};

// From /proc: the resident set, the private anonymous memory (resident or
// swapped), the process's and the whole machine's processor times.
PerfCounters read_perf_counters();

struct ProcessPerfSample {
  std::optional<double> working_set_mb;
  std::optional<double> private_mb;
  std::optional<float> cpu_percent;
};

// The processor share since the previous sample kept in `previous` (a share
// of the whole machine, at most 100), and the memory in MiB. The first sample
// only stores its baseline. `previous` is changed under `mutex`, and only when
// the times could be read.
ProcessPerfSample sample_process_perf(const PerfCounters& counters, std::mutex& mutex,
                                      CpuSample& previous);

PerfSnapshot build_perf_snapshot(const core::StartupClock& startup, ActivityLevel level,
                                 const ProcessPerfSample& sample,
                                 const std::optional<LiveStats>& live);

// The get_perf_snapshot command's body.
PerfSnapshot take_perf_snapshot(AppState& state);

}  // namespace ty::desktop::app
