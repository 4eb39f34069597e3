#pragma once
// An unsigned 128-bit integer in two 64-bit halves, for the millisecond times
// and sizes that may exceed 64 bits. Plain C++ (no compiler extension), so
// every compiler of the supported platforms builds it. It converts implicitly
// from unsigned and non-negative integer values up to 64 bits, and explicitly
// to the built-in integers (keeping the low bits, as a cast between unsigned
// widths does). Arithmetic wraps modulo 2^128; division by zero is undefined,
// as for the built-in types.
#include <compare>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ty::core {

class u128 {
 public:
  constexpr u128() = default;
  // From any built-in integer; a negative value wraps as a conversion to an
  // unsigned type does.
  template <std::integral T>
  constexpr u128(T value)  // implicit: it stands in for a built-in integer
      : high_(value < 0 ? ~std::uint64_t{0} : 0), low_(static_cast<std::uint64_t>(value)) {}

  static constexpr u128 from_halves(std::uint64_t high, std::uint64_t low) {
    u128 value;
    value.high_ = high;
    value.low_ = low;
    return value;
  }
  static constexpr u128 max() { return from_halves(~std::uint64_t{0}, ~std::uint64_t{0}); }

  constexpr std::uint64_t high() const { return high_; }
  constexpr std::uint64_t low() const { return low_; }
  // True when the value fits in 64 bits.
  [[nodiscard]] constexpr bool fits_u64() const { return high_ == 0; }

  template <std::integral T>
  explicit constexpr operator T() const {
    return static_cast<T>(low_);
  }
  explicit constexpr operator bool() const { return (high_ | low_) != 0; }

  friend constexpr bool operator==(const u128&, const u128&) = default;
  friend constexpr std::strong_ordering operator<=>(const u128&, const u128&) = default;

  friend constexpr u128 operator~(u128 a) { return from_halves(~a.high_, ~a.low_); }
  friend constexpr u128 operator&(u128 a, u128 b) {
    return from_halves(a.high_ & b.high_, a.low_ & b.low_);
  }
  friend constexpr u128 operator|(u128 a, u128 b) {
    return from_halves(a.high_ | b.high_, a.low_ | b.low_);
  }
  friend constexpr u128 operator^(u128 a, u128 b) {
    return from_halves(a.high_ ^ b.high_, a.low_ ^ b.low_);
  }

  template <std::integral S>
  friend constexpr u128 operator<<(u128 a, S shift_by) {
    const auto shift = static_cast<unsigned>(shift_by) & 127u;
    if (shift == 0) return a;
    if (shift >= 64) return from_halves(a.low_ << (shift - 64), 0);
    return from_halves(a.high_ << shift | a.low_ >> (64 - shift), a.low_ << shift);
  }
  template <std::integral S>
  friend constexpr u128 operator>>(u128 a, S shift_by) {
    const auto shift = static_cast<unsigned>(shift_by) & 127u;
    if (shift == 0) return a;
    if (shift >= 64) return from_halves(0, a.high_ >> (shift - 64));
    return from_halves(a.high_ >> shift, a.low_ >> shift | a.high_ << (64 - shift));
  }

  friend constexpr u128 operator+(u128 a, u128 b) {
    const std::uint64_t low = a.low_ + b.low_;
    return from_halves(a.high_ + b.high_ + (low < a.low_ ? 1 : 0), low);
  }
  friend constexpr u128 operator-(u128 a, u128 b) {
    const std::uint64_t low = a.low_ - b.low_;
    return from_halves(a.high_ - b.high_ - (a.low_ < b.low_ ? 1 : 0), low);
  }
  friend constexpr u128 operator*(u128 a, u128 b) {
    const u128 low = multiply_64(a.low_, b.low_);
    return from_halves(low.high_ + a.high_ * b.low_ + a.low_ * b.high_, low.low_);
  }
  friend u128 operator/(u128 a, u128 b);
  friend u128 operator%(u128 a, u128 b);

  constexpr u128& operator+=(u128 b) { return *this = *this + b; }
  constexpr u128& operator-=(u128 b) { return *this = *this - b; }
  constexpr u128& operator*=(u128 b) { return *this = *this * b; }
  u128& operator/=(u128 b) { return *this = *this / b; }
  u128& operator%=(u128 b) { return *this = *this % b; }
  constexpr u128& operator&=(u128 b) { return *this = *this & b; }
  constexpr u128& operator|=(u128 b) { return *this = *this | b; }
  constexpr u128& operator<<=(unsigned shift) { return *this = *this << shift; }
  constexpr u128& operator>>=(unsigned shift) { return *this = *this >> shift; }
  constexpr u128& operator++() { return *this += 1u; }
  constexpr u128& operator--() { return *this -= 1u; }

  struct Division;
  static Division divide(u128 dividend, u128 divisor);

 private:
  // The full product of two 64-bit values, from 32-bit halves.
  static constexpr u128 multiply_64(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t a_low = a & 0xffffffffu, a_high = a >> 32;
    const std::uint64_t b_low = b & 0xffffffffu, b_high = b >> 32;
    const std::uint64_t low_low = a_low * b_low;
    const std::uint64_t high_low = a_high * b_low;
    const std::uint64_t low_high = a_low * b_high;
    const std::uint64_t high_high = a_high * b_high;
    const std::uint64_t middle =
        (low_low >> 32) + (high_low & 0xffffffffu) + (low_high & 0xffffffffu);
    return from_halves(high_high + (high_low >> 32) + (low_high >> 32) + (middle >> 32),
                       (middle << 32) | (low_low & 0xffffffffu));
  }

  // Most significant half first, so that the defaulted ordering compares it first.
  std::uint64_t high_ = 0;
  std::uint64_t low_ = 0;
};

struct u128::Division {
  u128 quotient;
  u128 remainder;
};

inline u128 operator/(u128 a, u128 b) {
  return u128::divide(a, b).quotient;
}
inline u128 operator%(u128 a, u128 b) {
  return u128::divide(a, b).remainder;
}

// Decimal text ("0", "18446744073709551616", ...).
std::string u128_to_string(u128 value);

// The value of a decimal text of ASCII digits only (no sign, no space);
// nothing for an empty text, another character or a value above u128::max().
[[nodiscard]] std::optional<u128> u128_from_string(std::string_view digits);

}  // namespace ty::core
