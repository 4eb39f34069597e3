/*
 * Checks the 128-bit integer with values chosen around the seam between its two 64-bit halves,
 * where carries, borrows, shifts and comparisons can go wrong. The arithmetic and bit tests build
 * many of their expected values with from_halves, high half first. The division table goes through
 * decimal text instead, so it leans on the parser and printer that the last test checks on their
 * own.
 */
#include "ty/core/u128.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace ty::core {
namespace {

// value() throws on refused text, so a mistyped table entry fails the test instead of dividing a
// wrong number.
u128 parse(std::string_view text) {
  return u128_from_string(text).value();
}
constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();

TEST(U128, CarriesAndBorrowsAcrossTheHalves) {
  EXPECT_EQ(u128(kAllOnes) + 1u, u128::from_halves(1, 0));
  EXPECT_EQ(u128::from_halves(1, 0) - 1u, u128(kAllOnes));
  EXPECT_EQ(u128::max() + 1u, u128(0u));  // wraps like an unsigned type
  EXPECT_EQ(u128(0u) - 1u, u128::max());
  EXPECT_EQ(u128(-1), u128::max());  // a negative value converts as to any unsigned type
  // (2^64 - 1)^2 is 2^128 - 2^65 + 1, which is high half 2^64 - 2 and low half 1.
  EXPECT_EQ(u128(kAllOnes) * u128(kAllOnes), u128::from_halves(kAllOnes - 1, 1));
  EXPECT_EQ(u128::from_halves(3, 5) * 7u, u128::from_halves(21, 35));
}

TEST(U128, ShiftsAndBitOperations) {
  EXPECT_EQ(u128(1u) << 64, u128::from_halves(1, 0));
  EXPECT_EQ(u128(1u) << 127, u128::from_halves(std::uint64_t{1} << 63, 0));
  // Bit 64 crosses into bit 63 of the low half.
  EXPECT_EQ(u128::from_halves(1, 0) >> 1, u128(std::uint64_t{1} << 63));
  EXPECT_EQ(u128::max() >> 127, u128(1u));
  EXPECT_EQ(u128(0xf0u) << std::size_t{4}, u128(0xf00u));
  EXPECT_EQ(~u128(0u), u128::max());
  EXPECT_EQ(u128::from_halves(6, 12) & u128::from_halves(3, 10), u128::from_halves(2, 8));
  EXPECT_EQ(u128::from_halves(6, 12) | u128(1u), u128::from_halves(6, 13));
}

TEST(U128, OrdersByTheHighHalfFirst) {
  // By the low halves alone the order would be reversed.
  EXPECT_LT(u128(kAllOnes), u128::from_halves(1, 0));
  EXPECT_GT(u128::from_halves(1, 0), 5u);
  EXPECT_EQ(u128(7u), 7);
  EXPECT_FALSE(static_cast<bool>(u128(0u)));
  EXPECT_EQ(static_cast<std::uint64_t>(u128::from_halves(9, 42)), 42u);  // keeps the low bits
}

TEST(U128, DividesBySmallAndLargeDivisors) {
  struct Case {
    const char* dividend;
    const char* divisor;
    const char* quotient;
    const char* remainder;
  };
  // The divisors lie below, at and above 2^32, and at and above 2^64. Since 2^128 - 1 = (2^64 -
  // 1)(2^64 + 1), the fifth row leaves no remainder; 10^29 / (10^20 - 1) gives 10^9 with 10^9 left
  // over.
  const Case cases[] = {
      {"0", "7", "0", "0"},
      {"340282366920938463463374607431768211455", "10", "34028236692093846346337460743176821145",
       "5"},
      {"340282366920938463463374607431768211455", "4294967295", "79228162532711081671548469249",
       "0"},
      {"340282366920938463463374607431768211455", "4294967296", "79228162514264337593543950335",
       "4294967295"},
      {"340282366920938463463374607431768211455", "18446744073709551617", "18446744073709551615",
       "0"},
      {"100000000000000000000000000000", "99999999999999999999", "1000000000", "1000000000"},
      {"5", "18446744073709551616", "0", "5"},
      {"18446744073709551616", "18446744073709551616", "1", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dividend) + " / " + c.divisor);
    EXPECT_EQ(u128_to_string(parse(c.dividend) / parse(c.divisor)), c.quotient);
    EXPECT_EQ(u128_to_string(parse(c.dividend) % parse(c.divisor)), c.remainder);
  }
}

TEST(U128, DecimalTextBothWays) {
  EXPECT_EQ(u128_to_string(0u), "0");
  EXPECT_EQ(u128_to_string(u128(1u) << 64), "18446744073709551616");
  EXPECT_EQ(u128_to_string(u128::max()), "340282366920938463463374607431768211455");
  EXPECT_EQ(u128_from_string("340282366920938463463374607431768211455"), u128::max());
  EXPECT_EQ(u128_from_string("007"), u128(7u));
  // The second text is 2^128, one past the largest value.
  for (const char* refused :
       {"", "340282366920938463463374607431768211456", "-1", "+1", " 1", "1a", "1.0"})
    EXPECT_FALSE(u128_from_string(refused).has_value()) << refused;
}

}  // namespace
}  // namespace ty::core
