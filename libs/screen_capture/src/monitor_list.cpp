#include "ty/screen_capture/monitor_list.hpp"

#include <cstring>
#include <nlohmann/json.hpp>

#include "ty/core/strict_json.hpp"

namespace ty::screen_capture {
namespace {

namespace json = ty::core::json;

std::unexpected<MonitorListError> bad_json(const json::Error& error) {
  return std::unexpected(MonitorListError{MonitorListErrorKind::BadJson, json::describe(error)});
}

std::expected<MonitorInfo, MonitorListError> read_monitor(const json::Value& value) {
  auto object = value.object("struct MonitorInfo");
  if (!object) return bad_json(object.error());
  auto index = object->required<std::uint32_t>("index");
  if (!index) return bad_json(index.error());
  auto width = object->required<std::uint32_t>("width");
  if (!width) return bad_json(width.error());
  auto height = object->required<std::uint32_t>("height");
  if (!height) return bad_json(height.error());
  auto left = object->required<std::int32_t>("left");
  if (!left) return bad_json(left.error());
  auto top = object->required<std::int32_t>("top");
  if (!top) return bad_json(top.error());
  auto primary = object->required<bool>("primary");
  if (!primary) return bad_json(primary.error());
  return MonitorInfo{*index, *width, *height, *left, *top, *primary};
}

}  // namespace

std::string describe(const MonitorListError& error) {
  if (error.kind == MonitorListErrorKind::NotMonitorList) return "monitör listesi değil";
  return error.detail;
}

std::expected<std::vector<std::uint8_t>, MonitorListError> encode_monitor_list(
    const MonitorListMessage& message) {
  nlohmann::ordered_json monitors = nlohmann::ordered_json::array();
  for (const auto& m : message.monitors) {
    monitors.push_back({{"index", m.index},
                        {"width", m.width},
                        {"height", m.height},
                        {"left", m.left},
                        {"top", m.top},
                        {"primary", m.primary}});
  }
  nlohmann::ordered_json body;
  body["monitors"] = std::move(monitors);
  body["selected"] = message.selected;
  std::string text;
  text.reserve(128);
  try {
    text = body.dump();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(MonitorListError{MonitorListErrorKind::NotWritable, error.what()});
  }
  std::vector<std::uint8_t> out(4 + text.size());
  std::memcpy(out.data(), "TYMN", 4);
  std::memcpy(out.data() + 4, text.data(), text.size());
  return out;
}

std::expected<MonitorListMessage, MonitorListError> parse_monitor_list(
    std::span<const std::uint8_t> message) {
  if (message.size() <= 4 || std::memcmp(message.data(), "TYMN", 4) != 0) {
    return std::unexpected(MonitorListError{MonitorListErrorKind::NotMonitorList, {}});
  }
  const std::string_view text(reinterpret_cast<const char*>(message.data()) + 4,
                              message.size() - 4);
  auto root = json::parse(text);
  if (!root) return bad_json(root.error());
  auto object = root->object("struct MonitorListMessage");
  if (!object) return bad_json(object.error());
  auto monitors = object->required_array("monitors");
  if (!monitors) return bad_json(monitors.error());
  MonitorListMessage out;
  for (const auto& item : *monitors) {
    auto monitor = read_monitor(item);
    if (!monitor) return std::unexpected(std::move(monitor.error()));
    out.monitors.push_back(*monitor);
  }
  auto selected = object->required<std::string>("selected");
  if (!selected) return bad_json(selected.error());
  out.selected = std::move(*selected);
  return out;
}

}  // namespace ty::screen_capture
