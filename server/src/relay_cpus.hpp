#pragma once
// Where the relay's I/O threads run. A relay thread sleeps and wakes for every frame
// that passes; woken on a CPU other than its last one, it starts with cold caches and
// pays for the move, which on a small frame costs more than the frame's own work. So
// each relay thread can be kept on a CPU of its own, chosen among the CPUs the process
// may use (taskset, cgroup cpusets and the like are respected).
#include <cstddef>
#include <span>
#include <vector>

namespace ty::server {

// The CPU of each of `threads` relay threads: the last `threads` of `allowed`, one
// each, when they take at most half of `allowed` (the rest stays for the API workers
// and for whatever else runs on the machine); none when there are fewer.
std::vector<int> plan_relay_cpus(std::span<const int> allowed, std::size_t threads);

// The CPUs the calling thread may run on, in ascending order (empty if the system does
// not say).
std::vector<int> allowed_cpus();

// Keeps the calling thread on `cpu`; false if the system refuses.
bool keep_current_thread_on(int cpu);

// Called first on relay thread `index`: keeps it on cpus[index] when `cpus` names one,
// and logs a warning if the system refuses.
void place_relay_thread(std::span<const int> cpus, std::size_t index);

}  // namespace ty::server
