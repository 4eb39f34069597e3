/*
 * Turns the relay setting and the signaling base into relay addresses by text work alone; nothing
 * is resolved or contacted. choose_relay_address prefers the setting and otherwise derives a
 * WebSocket address from the base, and the other functions trim and check such text for their kind
 * of relay.
 */
#include "ty/transport/relay_address.hpp"

#include "ty/core/text.hpp"

namespace ty::transport {

namespace {

std::string_view strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> configured_relay_url(std::string_view relay_url) {
  const std::string_view trimmed = core::trim_white_space(relay_url);
  if (trimmed.empty()) return std::nullopt;
  return std::string(strip_trailing_slashes(trimmed));
}

std::optional<std::string> relay_ws_url(std::string_view base_url) {
  const std::string_view base = strip_trailing_slashes(core::trim_white_space(base_url));
  if (base.empty()) return std::nullopt;
  std::string url;
  if (base.starts_with("https://")) {
    url = "wss://" + std::string(base.substr(8));
  } else if (base.starts_with("http://")) {
    url = "ws://" + std::string(base.substr(7));
  } else {
    return std::nullopt;
  }
  return url + "/v1/relay";
}

std::string choose_relay_address(std::string_view relay_setting, std::string_view signaling_base) {
  const std::string_view setting = core::trim_white_space(relay_setting);
  if (!setting.empty()) return std::string(setting);
  // An empty string means that neither source gave an address; configured_relay_url later maps it
  // to nullopt.
  return relay_ws_url(signaling_base).value_or(std::string());
}

std::optional<std::string> parse_tcp_relay_addr(std::string_view relay_address) {
  std::string_view rest = core::trim_white_space(relay_address);
  if (rest.empty()) return std::nullopt;
  if (rest.starts_with("tcp://")) {
    rest.remove_prefix(6);
  } else if (rest.starts_with("relay://")) {
    rest.remove_prefix(8);
  }
  rest = strip_trailing_slashes(rest);
  if (rest.empty() || rest.find(':') == std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

}  // namespace ty::transport
