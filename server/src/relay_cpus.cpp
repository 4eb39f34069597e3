#include "relay_cpus.hpp"

#include <sched.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "ty/core/logging/log.hpp"

namespace ty::server {
namespace {

// A CPU set sized for `count` CPUs (glibc's CPU_ALLOC family, owned).
struct CpuSet {
  explicit CpuSet(int count) : bytes(CPU_ALLOC_SIZE(count)), set(CPU_ALLOC(count), &free_set) {
    if (set) CPU_ZERO_S(bytes, set.get());
  }
  static void free_set(cpu_set_t* set) { CPU_FREE(set); }
  std::size_t bytes;
  std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set;
};

// Beyond any machine in sight; the mask is asked for in growing sizes up to it.
constexpr int kMostCpus = 1 << 16;

}  // namespace

std::vector<int> plan_relay_cpus(std::span<const int> allowed, std::size_t threads) {
  if (threads == 0 || allowed.size() < 2 * threads) return {};
  return {allowed.end() - static_cast<std::ptrdiff_t>(threads), allowed.end()};
}

std::vector<int> allowed_cpus() {
  // The kernel refuses a mask smaller than its own CPU count (EINVAL): ask again with
  // a larger one.
  for (int count = 1024; count <= kMostCpus; count *= 2) {
    CpuSet mask(count);
    if (!mask.set) return {};
    if (sched_getaffinity(0, mask.bytes, mask.set.get()) != 0) {
      if (errno == EINVAL) continue;
      return {};
    }
    std::vector<int> cpus;
    for (int cpu = 0; cpu < count; ++cpu) {
      if (CPU_ISSET_S(cpu, mask.bytes, mask.set.get())) cpus.push_back(cpu);
    }
    return cpus;
  }
  return {};
}

bool keep_current_thread_on(int cpu) {
  if (cpu < 0 || cpu >= kMostCpus) return false;
  CpuSet mask(cpu + 1);
  if (!mask.set) return false;
  CPU_SET_S(cpu, mask.bytes, mask.set.get());
  return sched_setaffinity(0, mask.bytes, mask.set.get()) == 0;
}

void place_relay_thread(std::span<const int> cpus, std::size_t index) {
  if (index >= cpus.size()) return;
  if (!keep_current_thread_on(cpus[index])) {
    core::log_warn("ty_server::relay", "relay thread left free to move between CPUs",
                   {{"cpu", std::int64_t{cpus[index]}}});
  }
}

}  // namespace ty::server
