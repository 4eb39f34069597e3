#pragma once
// Wall-clock helpers: Unix milliseconds (64- and 128-bit) and RFC 3339 UTC text.
#include <chrono>
#include <cstdint>
#include <string>

#include "ty/core/u128.hpp"

namespace ty::core {

// Times kept in memory are unsigned 128-bit milliseconds since 1970-01-01 UTC
// (u128, declared in ty/core/u128.hpp with its text helpers).

// Milliseconds since 1970-01-01 UTC (seconds * 1000 + nanoseconds / 1'000'000);
// 0 when the clock reads earlier than 1970.
std::uint64_t unix_millis();
u128 unix_millis_u128();

// The same conversion for a given time point (used by unix_millis and by tests).
std::uint64_t unix_millis_at(std::chrono::system_clock::time_point when);

// "2026-12-17T04:49:00.123456Z": UTC, always six fraction digits (truncated,
// not rounded). Times before 1970 are formatted as well.
std::string format_rfc3339_micros(std::chrono::system_clock::time_point when);

}  // namespace ty::core
