#pragma once
// "TYMN": the client's monitor list and the selector in force, sent to the
// viewer as JSON after the tag.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ty/screen_capture/monitors.hpp"

namespace ty::screen_capture {

struct MonitorListMessage {
  std::vector<MonitorInfo> monitors;
  std::string selected;  // the selector exactly as the capture settings hold it

  friend bool operator==(const MonitorListMessage&, const MonitorListMessage&) = default;
};

// "TYMN" followed by compact JSON; the writer's error text when the selector
// cannot be written (not valid UTF-8).
std::expected<std::vector<std::uint8_t>, std::string> encode_monitor_list(
    const MonitorListMessage& message);

// "monitör listesi değil" unless the bytes are longer than the tag and begin
// with "TYMN"; otherwise the JSON reader's error text.
std::expected<MonitorListMessage, std::string> parse_monitor_list(
    std::span<const std::uint8_t> message);

}  // namespace ty::screen_capture
