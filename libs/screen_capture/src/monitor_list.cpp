#include "ty/screen_capture/monitor_list.hpp"

#include <cstring>
#include <nlohmann/json.hpp>

#include "ty/core/strict_json.hpp"

namespace ty::screen_capture {
namespace {

namespace json = ty::core::json;

std::expected<MonitorInfo, std::string> read_monitor(const json::Value& value) {
  auto object = value.object("struct MonitorInfo");
  if (!object) return std::unexpected(object.error());
  auto index = object->required<std::uint32_t>("index");
  if (!index) return std::unexpected(index.error());
  auto width = object->required<std::uint32_t>("width");
  if (!width) return std::unexpected(width.error());
  auto height = object->required<std::uint32_t>("height");
  if (!height) return std::unexpected(height.error());
  auto left = object->required<std::int32_t>("left");
  if (!left) return std::unexpected(left.error());
  auto top = object->required<std::int32_t>("top");
  if (!top) return std::unexpected(top.error());
  auto primary = object->required<bool>("primary");
  if (!primary) return std::unexpected(primary.error());
  return MonitorInfo{*index, *width, *height, *left, *top, *primary};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_monitor_list(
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
    return std::unexpected(std::string(error.what()));
  }
  std::vector<std::uint8_t> out(4 + text.size());
  std::memcpy(out.data(), "TYMN", 4);
  std::memcpy(out.data() + 4, text.data(), text.size());
  return out;
}

std::expected<MonitorListMessage, std::string> parse_monitor_list(
    std::span<const std::uint8_t> message) {
  if (message.size() <= 4 || std::memcmp(message.data(), "TYMN", 4) != 0) {
    return std::unexpected(std::string("monitör listesi değil"));
  }
  const std::string_view text(reinterpret_cast<const char*>(message.data()) + 4,
                              message.size() - 4);
  auto root = json::parse(text);
  if (!root) return std::unexpected(root.error());
  auto object = root->object("struct MonitorListMessage");
  if (!object) return std::unexpected(object.error());
  auto monitors = object->required_array("monitors");
  if (!monitors) return std::unexpected(monitors.error());
  MonitorListMessage out;
  for (const auto& item : *monitors) {
    auto monitor = read_monitor(item);
    if (!monitor) return std::unexpected(monitor.error());
    out.monitors.push_back(*monitor);
  }
  auto selected = object->required<std::string>("selected");
  if (!selected) return std::unexpected(selected.error());
  out.selected = std::move(*selected);
  return out;
}

}  // namespace ty::screen_capture
