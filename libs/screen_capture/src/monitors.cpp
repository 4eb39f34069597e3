#include "ty/screen_capture/monitors.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include "ty/core/text.hpp"

namespace ty::screen_capture {
namespace {

// Digits with one optional leading '+', no other sign, no overflow.
std::optional<std::uint32_t> parse_index(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

CaptureRect monitor_rectangle(const MonitorInfo& monitor) {
  return {monitor.left, monitor.top, monitor.width, monitor.height};
}

CaptureRect bounding_rect(std::span<const MonitorInfo> monitors) {
  std::int64_t left = std::numeric_limits<std::int32_t>::max();
  std::int64_t top = left;
  std::int64_t right = std::numeric_limits<std::int32_t>::min();
  std::int64_t bottom = right;
  for (const auto& m : monitors) {
    left = std::min<std::int64_t>(left, m.left);
    top = std::min<std::int64_t>(top, m.top);
    right = std::max<std::int64_t>(right, std::int64_t{m.left} + m.width);
    bottom = std::max<std::int64_t>(bottom, std::int64_t{m.top} + m.height);
  }
  auto side = [](std::int64_t extent) {
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(extent, 1, std::numeric_limits<std::uint32_t>::max()));
  };
  return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), side(right - left),
          side(bottom - top)};
}

std::optional<CaptureRect> select_monitor(std::span<const MonitorInfo> monitors,
                                          std::string_view selector) {
  if (monitors.empty()) return std::nullopt;
  std::string folded(core::trim_white_space(selector));
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (folded.empty() || folded == "primary") {
    auto it = std::ranges::find_if(monitors, [](const MonitorInfo& m) { return m.primary; });
    return monitor_rectangle(it != monitors.end() ? *it : monitors.front());
  }
  if (folded == "all") return bounding_rect(monitors);
  auto index = parse_index(folded);
  if (!index) return std::nullopt;
  auto it = std::ranges::find_if(monitors, [&](const MonitorInfo& m) { return m.index == *index; });
  if (it == monitors.end()) return std::nullopt;
  return monitor_rectangle(*it);
}

}  // namespace ty::screen_capture
