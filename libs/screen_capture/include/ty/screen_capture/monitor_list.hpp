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

enum class MonitorListErrorKind : std::uint8_t {
  NotMonitorList,  // "monitör listesi değil": no "TYMN" tag, or nothing after it
  BadJson,         // the body is not a monitor list in JSON
  NotWritable,     // the selector cannot be written as JSON (not valid UTF-8)
};

struct MonitorListError {
  MonitorListErrorKind kind = MonitorListErrorKind::NotMonitorList;
  std::string detail;  // the JSON reader's or writer's message
};

// The fixed text of NotMonitorList, the detail of the other kinds.
std::string describe(const MonitorListError& error);

// "TYMN" followed by compact JSON.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, MonitorListError> encode_monitor_list(
    const MonitorListMessage& message);

// NotMonitorList unless the bytes are longer than the tag and begin with
// "TYMN"; otherwise BadJson with the JSON reader's message.
[[nodiscard]] std::expected<MonitorListMessage, MonitorListError> parse_monitor_list(
    std::span<const std::uint8_t> message);

}  // namespace ty::screen_capture
