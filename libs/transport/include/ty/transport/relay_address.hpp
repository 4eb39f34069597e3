#pragma once
// From configuration text to a relay address.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ty::transport {

inline constexpr std::string_view kRelayUrlBlank =
    "relay_url boş; signaling HTTP zarfları kullanılacak";

// The trimmed setting without trailing '/', or kRelayUrlBlank for blank text.
std::expected<std::string, std::string> configured_relay_url(std::string_view relay_url);

// "https://h/p" -> "wss://h/p/v1/relay", "http://h" -> "ws://h/v1/relay";
// nothing for any other scheme (exact, case-sensitive) or a blank base.
std::optional<std::string> relay_ws_url(std::string_view base_url);

// The relay address of a session: the trimmed relay setting when it is not
// blank, else the WebSocket relay of the signaling base, else the empty text
// (which connect_path refuses as blank).
std::string choose_relay_address(std::string_view relay_setting, std::string_view signaling_base);

// "tcp://h:p", "relay://h:p/" or "h:p" -> "h:p"; nothing without a ':'.
std::optional<std::string> parse_tcp_relay_addr(std::string_view relay_address);

}  // namespace ty::transport
