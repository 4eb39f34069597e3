// The performance counters from /proc: memory from /proc/self/status,
// processor times from /proc/self/stat and /proc/stat (clock ticks turned
// into 100-ns units).
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ty/desktop/app/perf_snapshot.hpp"

namespace ty::desktop::app {

namespace {

// A result of zero or less becomes empty, which keeps zero from reaching the divisions in
// ticks_to_100ns.
std::optional<std::uint64_t> ticks_per_second() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(ticks);
}

// Converts whole seconds and the remainder separately, so a large tick count is not multiplied
// before it is divided. With 250 ticks at 100 per second: 2 * 10,000,000 + 50 * 10,000,000 / 100 =
// 25,000,000.
std::uint64_t ticks_to_100ns(std::uint64_t ticks, std::uint64_t per_second) {
  return ticks / per_second * 10'000'000ull + ticks % per_second * 10'000'000ull / per_second;
}

// "VmRSS:     1234 kB" and the like, in bytes.
std::optional<std::uint64_t> status_kib(const std::string& status, const std::string& key) {
  // The newline and colon pin the match to a whole key at the start of a line; the + 2 below skips
  // those two characters.
  const auto at = status.find("\n" + key + ":");
  if (at == std::string::npos) return std::nullopt;
  std::istringstream line(status.substr(at + key.size() + 2));
  std::uint64_t kib = 0;
  if (!(line >> kib)) return std::nullopt;
  return kib * 1024;
}

}  // namespace

PerfCounters read_perf_counters() {
  PerfCounters counters;
  {
    std::ifstream in("/proc/self/status");
    std::stringstream text;
    // The leading newline lets a key on the very first line match too.
    text << "\n" << in.rdbuf();
    const std::string status = text.str();
    counters.working_set_bytes = status_kib(status, "VmRSS");
    auto anonymous = status_kib(status, "RssAnon");
    auto swapped = status_kib(status, "VmSwap");
    // Private memory is the resident anonymous part plus what was swapped out; a missing swap
    // entry counts as zero.
    if (anonymous) counters.private_bytes = *anonymous + swapped.value_or(0);
  }
  const auto per_second = ticks_per_second();
  if (!per_second) return counters;
  {
    // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
    std::ifstream in("/proc/self/stat");
    std::string stat;
    std::getline(in, stat);
    // The last parenthesis is searched for because the program name may itself contain parentheses
    // and spaces.
    const auto close = stat.rfind(')');
    if (close != std::string::npos) {
      // Skipping the parenthesis and the space makes values[0] field 3, so utime (14) is
      // values[11] and stime (15) is values[12].
      std::istringstream fields(stat.substr(close + 2));
      std::vector<std::string> values;
      for (std::string value; fields >> value && values.size() < 13;) values.push_back(value);
      if (values.size() == 13) {
        try {
          const std::uint64_t utime = std::stoull(values[11]);
          const std::uint64_t stime = std::stoull(values[12]);
          counters.process_time = ticks_to_100ns(utime + stime, *per_second);
        } catch (...) {
        }
      }
    }
  }
  {
    std::ifstream in("/proc/stat");
    std::string label;
    std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                  steal = 0;
    if (in >> label >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal &&
        label == "cpu") {
      counters.system_user_time = ticks_to_100ns(user + nice, *per_second);
      // Idle and waiting time count as kernel time here, so user plus kernel covers the whole
      // processor time that sample_process_perf divides by. The "cpu" line sums over the
      // processors, so 100 percent means the whole machine.
      counters.system_kernel_time =
          ticks_to_100ns(system + idle + iowait + irq + softirq + steal, *per_second);
    }
  }
  return counters;
}

}  // namespace ty::desktop::app
