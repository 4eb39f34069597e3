#pragma once
// Monitors of the virtual screen and the rectangle a monitor selector picks.
// Platform-free: the capturer (capturer.hpp) fills the list, the input side
// uses the rectangle as the region pointer positions map onto.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ty::screen_capture {

struct MonitorInfo {
  std::uint32_t index = 0;  // position in enumeration order, from 0 without gaps
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::int32_t left = 0;  // top-left corner in virtual-screen coordinates
  std::int32_t top = 0;
  bool primary = false;

  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

// An area of the virtual screen: what is captured, and the region the input
// side maps pointer positions onto.
struct CaptureRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 1;
  std::uint32_t height = 1;

  friend bool operator==(const CaptureRect&, const CaptureRect&) = default;
};

// The rectangle of one monitor.
CaptureRect monitor_rectangle(const MonitorInfo& monitor);

// The rectangle around all monitors (at least 1 × 1); the list must not be empty.
CaptureRect bounding_rect(std::span<const MonitorInfo> monitors);

// Resolves a selector against the list. The selector is trimmed and folded to
// lower case; "" and "primary" give the monitor marked primary (else the first),
// "all" the rectangle around all monitors, a decimal number (optional leading
// '+') the monitor of that index. Anything else, or an empty list: nothing.
[[nodiscard]] std::optional<CaptureRect> select_monitor(std::span<const MonitorInfo> monitors,
                                                        std::string_view selector);

}  // namespace ty::screen_capture
