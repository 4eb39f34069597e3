/*
 * Puts together one performance record from the shared application state and the process counters.
 * take_perf_snapshot drives it: it rates how busy the program is, copies the startup clock and the
 * live figures under their own mutexes, samples memory and processor use, then merges the lot. The
 * processor share is a difference between two samples, so the previous counters are kept in the
 * shared state and the first complete sample yields no share.
 */
#include "ty/desktop/app/perf_snapshot.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "ty/desktop/app/viewer/viewer_loop.hpp"

namespace ty::desktop::app {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// Unsigned addition wraps on overflow, which shows as a sum smaller than an operand; the result
// then sticks at the maximum instead of becoming a small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace

ActivityLevel activity_level(AppState& state) {
  // The cast carries the number over unchecked, so the values of viewer_activity have to line up
  // with the enumerators of ActivityLevel.
  if (state.is_viewer()) return static_cast<ActivityLevel>(viewer_activity(state));
  if (!state.is_client()) return ActivityLevel::Idle;
  auto client = lock_client_state(state);
  if (!client) return ActivityLevel::Idle;
  // Tested before the connection state, so a client with a secure session reports Session rather
  // than Active.
  if ((*client)->secure_session_id()) return ActivityLevel::Session;
  if (!std::holds_alternative<ty::session::Waiting>((*client)->connection())) {
    return ActivityLevel::Active;
  }
  return ActivityLevel::Idle;
}

std::string_view activity_mode(ActivityLevel level) {
  switch (level) {
    case ActivityLevel::Active:
      return "active";
    case ActivityLevel::Session:
      return "session";
    case ActivityLevel::Idle:
      break;
  }
  return "idle";
}

// The busier the level, the shorter the interval: 1 second in a session, 2 when active, 5 when
// idle or for a value outside the enumerators.
std::uint64_t poll_interval_secs(ActivityLevel level) {
  switch (level) {
    case ActivityLevel::Active:
      return 2;
    case ActivityLevel::Session:
      return 1;
    case ActivityLevel::Idle:
      break;
  }
  return 5;
}

ProcessPerfSample sample_process_perf(const PerfCounters& counters, std::mutex& mutex,
                                      CpuSample& previous) {
  ProcessPerfSample sample;
  // The two memory figures are set together or not at all.
  if (counters.working_set_bytes && counters.private_bytes) {
    sample.working_set_mb = static_cast<double>(*counters.working_set_bytes) / kMiB;
    sample.private_mb = static_cast<double>(*counters.private_bytes) / kMiB;
  }
  // Returning here leaves the previous sample untouched, so the next complete sample is compared
  // with the last complete one.
  if (!counters.process_time || !counters.system_kernel_time || !counters.system_user_time) {
    return sample;
  }
  const std::uint64_t process = *counters.process_time;
  const std::uint64_t system =
      saturating_add(*counters.system_kernel_time, *counters.system_user_time);
  std::lock_guard lock(mutex);
  const std::uint64_t previous_system =
      saturating_add(previous.system_kernel_time, previous.system_user_time);
  // Requiring the system time to have grown rules out a division by zero and an unsigned
  // difference that wraps.
  if (previous.has_previous && previous_system < system) {
    const std::uint64_t used =
        process > previous.process_time ? process - previous.process_time : 0;
    // If the process time goes from 1,000 to 1,500 while the system time goes from 10,000 to
    // 12,000, the share is 500 / 2,000 * 100 = 25 percent.
    const double share =
        static_cast<double>(used) / static_cast<double>(system - previous_system) * 100.0;
    sample.cpu_percent = static_cast<float>(std::min(share, 100.0));
  }
  // Stored even when no share was computed, since that is how the first call sets the baseline for
  // the second.
  previous.has_previous = true;
  previous.process_time = process;
  previous.system_kernel_time = *counters.system_kernel_time;
  previous.system_user_time = *counters.system_user_time;
  return sample;
}

PerfSnapshot build_perf_snapshot(const core::StartupClock& startup, ActivityLevel level,
                                 const ProcessPerfSample& sample,
                                 const std::optional<LiveStats>& live) {
  PerfSnapshot snapshot;
  snapshot.mode = std::string(activity_mode(level));
  snapshot.poll_interval_secs = poll_interval_secs(level);
  snapshot.startup_ms = startup.ready_ms;
  snapshot.uptime_ms = startup.elapsed_ms();
  snapshot.cpu_percent = sample.cpu_percent;
  snapshot.ram_working_set_mb = sample.working_set_mb;
  snapshot.ram_private_mb = sample.private_mb;
  if (live) {
    snapshot.fps = live->fps;
    snapshot.latency_ms = live->latency_ms;
    snapshot.bitrate_kbps = live->bitrate_kbps;
    snapshot.ping_ms = live->ping_ms;
    snapshot.packet_loss_pct = live->packet_loss_pct;
  }
  return snapshot;
}

PerfSnapshot take_perf_snapshot(AppState& state) {
  const ActivityLevel level = activity_level(state);
  core::StartupClock startup;
  {
    std::lock_guard lock(state.startup_mutex);
    startup = state.startup;
  }
  std::optional<LiveStats> live;
  {
    std::lock_guard lock(state.live_stats_mutex);
    live = state.live_stats;
  }
  const ProcessPerfSample sample =
      sample_process_perf(read_perf_counters(), state.cpu_sample_mutex, state.cpu_sample);
  return build_perf_snapshot(startup, level, sample, live);
}

}  // namespace ty::desktop::app
