// Where the relay's I/O threads run: the plan, keeping a thread on a CPU, and a
// server's relay threads as the system reports them.
#include "relay_cpus.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/server_harness.hpp"

namespace ty::server {
namespace {

using testing::ServerHarness;

TEST(RelayCpus, ThePlanTakesTheLastCpusWhenTheyAreAtMostHalfOfThem) {
  const std::vector<int> eight = {0, 1, 2, 3, 4, 5, 6, 7};
  struct Case {
    std::vector<int> allowed;
    std::size_t threads;
    std::vector<int> planned;
  };
  const std::vector<Case> cases = {
      {eight, 4, {4, 5, 6, 7}},
      {eight, 2, {6, 7}},
      {{0, 1, 2, 3}, 2, {2, 3}},
      {{0, 2, 4, 6, 8, 10, 12, 14}, 4, {8, 10, 12, 14}},  // a cpuset with gaps
      {{0, 1, 2, 3, 4, 5, 6}, 4, {}},                     // they would take more than half
      {{0, 1}, 2, {}},
      {{}, 2, {}},
      {eight, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_relay_cpus(c.allowed, c.threads), c.planned)
        << c.allowed.size() << " CPUs, " << c.threads << " threads";
  }
}

TEST(RelayCpus, AThreadKeptOnACpuMayRunThereOnly) {
  const std::vector<int> allowed = allowed_cpus();
  ASSERT_FALSE(allowed.empty());
  ASSERT_TRUE(std::is_sorted(allowed.begin(), allowed.end()));

  bool kept = false;
  std::vector<int> seen;
  int ran_on = -1;
  std::thread([&] {
    kept = keep_current_thread_on(allowed.back());
    seen = allowed_cpus();
    ran_on = sched_getcpu();
  }).join();
  EXPECT_TRUE(kept);
  EXPECT_EQ(seen, std::vector<int>{allowed.back()});
  EXPECT_EQ(ran_on, allowed.back());

  // A CPU the machine does not have is refused, and the thread stays as it was.
  std::thread([&] {
    kept = keep_current_thread_on(get_nprocs_conf()) || keep_current_thread_on(-1);
    seen = allowed_cpus();
  }).join();
  EXPECT_FALSE(kept);
  EXPECT_EQ(seen, allowed);
  EXPECT_EQ(allowed_cpus(), allowed);  // other threads are not touched
}

// The CPUs each thread of this process named `name` may run on.
std::vector<std::vector<int>> cpus_of_threads_named(const std::string& name) {
  std::vector<std::vector<int>> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string thread_name;
    std::getline(comm, thread_name);
    if (thread_name != name) continue;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    const pid_t tid = std::stoi(task.path().filename().string());
    if (sched_getaffinity(tid, sizeof mask, &mask) != 0) continue;
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
    }
    found.push_back(std::move(cpus));
  }
  return found;
}

// What the server's relay threads say about where they may run, once all four have
// named themselves and, if `pinned`, each keeps to one CPU (they do so as they start).
std::vector<std::vector<int>> relay_thread_cpus(bool pinned) {
  std::vector<std::vector<int>> all;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    all = cpus_of_threads_named("ty-ws-relay");
    for (auto& cpus : cpus_of_threads_named("ty-tcp-relay")) all.push_back(std::move(cpus));
    const bool settled =
        all.size() == 4 && (!pinned || std::all_of(all.begin(), all.end(), [](const auto& cpus) {
          return cpus.size() == 1;
        }));
    if (settled) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return all;
}

TEST(RelayCpus, EachRelayThreadOfAServerKeepsToACpuOfItsOwn) {
  const std::vector<int> allowed = allowed_cpus();
  const std::vector<int> planned = plan_relay_cpus(allowed, 4);
  ServerHarness server;
  const auto threads = relay_thread_cpus(!planned.empty());
  ASSERT_EQ(threads.size(), 4U);
  if (planned.empty()) {
    // Too few CPUs to give the relay threads half of them: they stay free.
    for (const auto& cpus : threads) EXPECT_EQ(cpus, allowed);
    GTEST_SKIP() << "only " << allowed.size() << " CPUs: too few to keep each relay thread on one";
  }
  std::vector<int> kept_on;
  for (const auto& cpus : threads) {
    ASSERT_EQ(cpus.size(), 1U);
    kept_on.push_back(cpus.front());
  }
  std::sort(kept_on.begin(), kept_on.end());
  EXPECT_EQ(kept_on, planned);
}

TEST(RelayCpus, RelayThreadsStayFreeWhenTheSettingIsOff) {
  ServerHarness server([](ServerConfig& config) { config.pin_relay_threads = false; });
  const auto threads = relay_thread_cpus(false);
  ASSERT_EQ(threads.size(), 4U);
  for (const auto& cpus : threads) EXPECT_EQ(cpus, allowed_cpus());
}

}  // namespace
}  // namespace ty::server
