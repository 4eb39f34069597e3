#pragma once
// From configuration text to a relay address.
#include <optional>
#include <string>
#include <string_view>

namespace ty::transport {

// The trimmed setting without trailing '/'; nothing for blank text.
[[nodiscard]] std::optional<std::string> configured_relay_url(std::string_view relay_url);

// "https://h/p" -> "wss://h/p/v1/relay", "http://h" -> "ws://h/v1/relay";
// nothing for any other scheme (exact, case-sensitive) or a blank base.
[[nodiscard]] std::optional<std::string> relay_ws_url(std::string_view base_url);

// The relay address of a session: the trimmed relay setting when it is not
// blank, else the WebSocket relay of the signaling base, else the empty text
// (which connect_path refuses as blank).
std::string choose_relay_address(std::string_view relay_setting, std::string_view signaling_base);

// "tcp://h:p", "relay://h:p/" or "h:p" -> "h:p"; nothing without a ':'.
[[nodiscard]] std::optional<std::string> parse_tcp_relay_addr(std::string_view relay_address);

}  // namespace ty::transport
