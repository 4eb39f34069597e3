/*
 * Pins down the time helpers at their edges: instants before 1970, fractions that must be cut, and
 * the widest 128-bit value as text.
 */
#include "ty/core/time.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;
using ty::core::u128;

TEST(Time, UnixMillisTruncatesAndIsZeroBefore1970) {
  const system_clock::time_point epoch{};
  EXPECT_EQ(ty::core::unix_millis_at(epoch), 0u);
  EXPECT_EQ(ty::core::unix_millis_at(epoch - seconds(1)), 0u);
  EXPECT_EQ(ty::core::unix_millis_at(epoch + milliseconds(1234567) + microseconds(999)), 1234567u);

  const std::uint64_t before = ty::core::unix_millis();
  // The wide reading is taken between the two narrow ones, so it must lie between them as long as
  // the clock is not set back meanwhile.
  const u128 wide = ty::core::unix_millis_u128();
  const std::uint64_t after = ty::core::unix_millis();
  EXPECT_GT(before, 1'600'000'000'000u);  // a clock that reads 2020 or later
  EXPECT_LE(u128{before}, wide);
  EXPECT_LE(wide, u128{after});
}

TEST(Time, U128Text) {
  EXPECT_EQ(ty::core::u128_to_string(0), "0");
  EXPECT_EQ(ty::core::u128_to_string(u128{1} << 64), "18446744073709551616");
  EXPECT_EQ(ty::core::u128_to_string(~u128{0}), "340282366920938463463374607431768211455");
}

TEST(Time, Rfc3339HasSixFractionDigits) {
  const auto day = sys_days{year{2026} / December / 17};
  // The fraction is cut, not rounded: 123456789 ns gives .123456.
  EXPECT_EQ(ty::core::format_rfc3339_micros(day + hours(4) + minutes(49) + nanoseconds(123456789)),
            "2026-12-17T04:49:00.123456Z");
  EXPECT_EQ(ty::core::format_rfc3339_micros(day), "2026-12-17T00:00:00.000000Z");
  // Before the epoch the second must round down: -1 µs is second -1 plus 999999 µs.
  EXPECT_EQ(ty::core::format_rfc3339_micros(system_clock::time_point{} - microseconds(1)),
            "1969-12-31T23:59:59.999999Z");
}

}  // namespace
