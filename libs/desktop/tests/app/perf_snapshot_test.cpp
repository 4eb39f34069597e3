// The processor share between samples, the snapshot's fields by activity
// level, and the counters read from /proc.
#include <gtest/gtest.h>

#include "ty/desktop/app/perf_snapshot.hpp"

namespace ty::desktop::app {
namespace {

PerfCounters counters(std::uint64_t process, std::uint64_t kernel, std::uint64_t user) {
  return {64ull << 20, 3ull << 19, process, kernel, user};
}

TEST(ProcessPerf, ShareOfTheMachineSinceThePreviousSample) {
  std::mutex mutex;
  CpuSample previous;
  auto first = sample_process_perf(counters(1000, 50'000, 50'000), mutex, previous);
  EXPECT_FALSE(first.cpu_percent.has_value());  // only a baseline
  EXPECT_EQ(first.working_set_mb, 64.0);
  EXPECT_EQ(first.private_mb, 1.5);
  struct Step {
    PerfCounters now;
    std::optional<float> percent;
  };
  // The rows share `previous`, so their order matters: each is measured against the one before. In
  // the first, process time grows by 10,000 while kernel plus user time goes from 100,000 to
  // 150,000, hence 20%. In the last, the system total moves by only 100, far less than the process
  // time gained, so the share stops at 100.
  for (const Step& step : std::initializer_list<Step>{
           {counters(11'000, 90'000, 60'000), 20.0f},         // 10,000 of 50,000
           {counters(11'000, 90'000, 60'000), std::nullopt},  // no system time passed
           {counters(5'000, 100'000, 60'000), 0.0f},          // process time went back
           {counters(500'000, 100'100, 60'000), 100.0f},      // capped
       }) {
    auto sample = sample_process_perf(step.now, mutex, previous);
    EXPECT_EQ(sample.cpu_percent, step.percent);
  }
  // Times that cannot be read leave the stored sample alone.
  const CpuSample before = previous;
  auto blind = sample_process_perf(PerfCounters{}, mutex, previous);
  EXPECT_FALSE(blind.cpu_percent || blind.working_set_mb || blind.private_mb);
  EXPECT_EQ(previous.process_time, before.process_time);
}

TEST(ProcessPerf, SnapshotFollowsTheActivityLevelAndTheLiveFigures) {
  core::StartupClock clock = core::StartupClock::start();
  struct Case {
    ActivityLevel level;
    const char* mode;
    std::uint64_t poll;
  };
  for (const Case& c :
       {Case{ActivityLevel::Idle, "idle", 5}, Case{ActivityLevel::Active, "active", 2},
        Case{ActivityLevel::Session, "session", 1}}) {
    // The clock is not marked ready yet, so the startup time must be empty rather than 0.
    PerfSnapshot snapshot = build_perf_snapshot(clock, c.level, {}, std::nullopt);
    EXPECT_EQ(snapshot.mode, c.mode);
    EXPECT_EQ(snapshot.poll_interval_secs, c.poll);
    EXPECT_FALSE(snapshot.startup_ms.has_value());
    EXPECT_FALSE(snapshot.fps || snapshot.latency_ms || snapshot.bitrate_kbps || snapshot.ping_ms ||
                 snapshot.packet_loss_pct);
  }
  clock.mark_ready();
  // LiveStats is filled by position as ping, fps, bitrate, latency, loss. The five values differ
  // so that two swapped fields would fail a check below.
  PerfSnapshot live =
      build_perf_snapshot(clock, ActivityLevel::Session, {}, LiveStats{12, 30, 4000, 45, 2});
  EXPECT_EQ(live.startup_ms, clock.ready_ms);
  EXPECT_EQ(live.ping_ms, 12u);
  EXPECT_EQ(live.fps, 30u);
  EXPECT_EQ(live.bitrate_kbps, 4000u);
  EXPECT_EQ(live.latency_ms, 45u);
  EXPECT_EQ(live.packet_loss_pct, 2u);
}

TEST(ProcessPerf, CountersFromProcAndARealShare) {
  PerfCounters first = read_perf_counters();
  // This must be an ASSERT, since the next check dereferences one of these optionals.
  ASSERT_TRUE(first.working_set_bytes && first.private_bytes && first.process_time &&
              first.system_kernel_time && first.system_user_time);
  EXPECT_GT(*first.working_set_bytes, 0u);
  std::mutex mutex;
  CpuSample previous;
  sample_process_perf(first, mutex, previous);
  // Burn processor time until the machine's clock has moved on.
  std::optional<float> share;
  volatile std::uint64_t sink = 0;
  // The share stays empty while no system time has passed since the stored sample, so the loop
  // works and samples again until one appears. The volatile sink keeps the compiler from dropping
  // the work.
  while (!share) {
    for (int i = 0; i < 1'000'000; ++i) sink = sink + static_cast<std::uint64_t>(i);
    share = sample_process_perf(read_perf_counters(), mutex, previous).cpu_percent;
  }
  EXPECT_GE(*share, 0.0f);
  EXPECT_LE(*share, 100.0f);
}

}  // namespace
}  // namespace ty::desktop::app
