/*
 * Turns system clock times into Unix milliseconds or RFC 3339 text in UTC. The millisecond
 * functions share one conversion that clamps times before 1970 to zero, while the text form
 * handles them.
 */
#include "ty/core/time.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace ty::core {

std::uint64_t unix_millis_at(std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  // A negative count would wrap to a huge value in the unsigned result.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::uint64_t unix_millis() {
  return unix_millis_at(std::chrono::system_clock::now());
}

u128 unix_millis_u128() {
  return u128(unix_millis());
}

std::string format_rfc3339_micros(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the fraction non-negative: one microsecond before 1970
  // becomes second -1 and fraction 999999, printed as 1969-12-31T23:59:59.999999Z.
  const auto micros = floor<microseconds>(when);
  const auto seconds = floor<std::chrono::seconds>(micros);
  const auto fraction = (micros - seconds).count();  // 0..999999 even before 1970
  const std::time_t t = system_clock::to_time_t(time_point_cast<system_clock::duration>(seconds));
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<long long>(fraction));
  return buffer;
}

}  // namespace ty::core
