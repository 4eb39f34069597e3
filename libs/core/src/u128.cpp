/*
 * Implements 128-bit division and, on top of it, conversion to and from decimal text. Small
 * divisors, including the 10 used for decimal digits, take a quick route in 32-bit steps; larger
 * ones use binary long division.
 */
#include "ty/core/u128.hpp"

#include <algorithm>
#include <bit>

namespace ty::core {

namespace {

// Dividing by a value below 2^32 goes 32 bits at a time with 64-bit
// arithmetic: each partial dividend (remainder, next 32 bits) stays below 2^64.
u128::Division divide_small(u128 dividend, std::uint64_t divisor) {
  const std::uint64_t parts[4] = {dividend.high() >> 32, dividend.high() & 0xffffffffu,
                                  dividend.low() >> 32, dividend.low() & 0xffffffffu};
  std::uint64_t quotient[4] = {};
  std::uint64_t remainder = 0;
  for (int i = 0; i < 4; ++i) {
    // The remainder is below the divisor, so each partial quotient fits in 32 bits and the halves
    // can be joined with OR.
    const std::uint64_t current = (remainder << 32) | parts[i];
    quotient[i] = current / divisor;
    remainder = current % divisor;
  }
  return {u128::from_halves(quotient[0] << 32 | quotient[1], quotient[2] << 32 | quotient[3]),
          u128(remainder)};
}

int bit_width(u128 value) {
  if (value.high() != 0) return 128 - std::countl_zero(value.high());
  return 64 - std::countl_zero(value.low());
}

}  // namespace

// The divisor must not be zero.
u128::Division u128::divide(u128 dividend, u128 divisor) {
  if (divisor.high() == 0 && divisor.low() <= 0xffffffffu)
    return divide_small(dividend, divisor.low());
  // Beyond this point the shift below cannot be negative.
  if (dividend < divisor) return {u128(0u), dividend};
  // Shift and subtract, from the highest bit at which the divisor fits.
  const int shift = bit_width(dividend) - bit_width(divisor);
  u128 quotient(0u);
  u128 remainder = dividend;
  u128 shifted = divisor << static_cast<unsigned>(shift);
  // With 5 * 2^32 divided by 2^32 the shift is 2: the divisor fits at bits 2 and 0, giving binary
  // 101, quotient 5 and remainder 0.
  for (int i = shift; i >= 0; --i) {
    quotient = quotient << 1u;
    if (remainder >= shifted) {
      remainder -= shifted;
      quotient |= u128(1u);
    }
    shifted = shifted >> 1u;
  }
  return {quotient, remainder};
}

std::string u128_to_string(u128 value) {
  // The largest value has 39 digits.
  char digits[40];
  std::size_t count = 0;
  // Digits come out lowest first, hence the reverse below. Running the body before the test makes
  // zero print as "0".
  do {
    const u128::Division step = u128::divide(value, u128(10u));
    digits[count++] = static_cast<char>('0' + static_cast<int>(step.remainder.low()));
    value = step.quotient;
  } while (value != u128(0u));
  std::string out(digits, count);
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<u128> u128_from_string(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  const u128 limit = u128::max();
  u128 value(0u);
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so value never wraps. The maximum ends in 455: after the digits up
    // to 45, a last digit 5 passes and 6 is refused.
    if (value > (limit - u128(digit)) / u128(10u)) return std::nullopt;
    value = value * u128(10u) + u128(digit);
  }
  return value;
}

}  // namespace ty::core
