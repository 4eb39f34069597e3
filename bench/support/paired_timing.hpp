#pragma once
// Measures the project's path beside its limit in the same run: each
// benchmark iteration times one batch of the limit and one batch of ours,
// back to back, so that load on the machine falls on both alike. Reports the
// medians of the batch times per operation, and their ratio.
//
//   auto t = paired(state, 64, [&] { bare(); }, [&] { ours(); });
//   state.counters["ratio"] = t.speed_share();   // or t.time_ratio()
// adds the counters ours_us and limit_us (medians per operation).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace bench_support {

inline double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

struct PairedTimes {
  double ours_us = 0;
  double limit_us = 0;
  // The share of the limit's speed that ours reaches (1: as fast).
  double speed_share() const { return ours_us > 0 ? limit_us / ours_us : 0.0; }
  // Our time over the limit's (1: as fast).
  double time_ratio() const { return limit_us > 0 ? ours_us / limit_us : 0.0; }
};

template <class Limit, class Ours>
PairedTimes paired(benchmark::State& state, int batch, Limit&& limit, Ours&& ours) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> limit_us;
  std::vector<double> ours_us;
  for (auto _ : state) {
    const auto a = Clock::now();
    for (int i = 0; i < batch; ++i) limit();
    const auto b = Clock::now();
    for (int i = 0; i < batch; ++i) ours();
    const auto c = Clock::now();
    const double per_limit = std::chrono::duration<double, std::micro>(b - a).count() / batch;
    const double per_ours = std::chrono::duration<double, std::micro>(c - b).count() / batch;
    limit_us.push_back(per_limit);
    ours_us.push_back(per_ours);
    state.SetIterationTime(per_ours * batch / 1e6);
  }
  const double l = median(limit_us);
  const double o = median(ours_us);
  state.counters["ours_us"] = o;
  state.counters["limit_us"] = l;
  return {o, l};
}

// The same for operations of a millisecond or more, one at a time, with
// `setup` run untimed before each of ours (for example, changing the screen
// that ours then captures).
template <class Limit, class Ours, class Setup>
PairedTimes paired_with_setup(benchmark::State& state, Limit&& limit, Ours&& ours, Setup&& setup) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> limit_us;
  std::vector<double> ours_us;
  for (auto _ : state) {
    const auto a = Clock::now();
    limit();
    const auto b = Clock::now();
    setup();
    const auto c = Clock::now();
    ours();
    const auto d = Clock::now();
    limit_us.push_back(std::chrono::duration<double, std::micro>(b - a).count());
    ours_us.push_back(std::chrono::duration<double, std::micro>(d - c).count());
    state.SetIterationTime(ours_us.back() / 1e6);
  }
  const double l = median(limit_us);
  const double o = median(ours_us);
  state.counters["ours_us"] = o;
  state.counters["limit_us"] = l;
  return {o, l};
}

}  // namespace bench_support
