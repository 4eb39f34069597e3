#pragma once
// The relay library's half of choosing a session's transport: try the direct
// link, then the one relay that the scheme of the relay address names.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ty/networking/tls_config.hpp"
#include "ty/transport/candidates.hpp"
#include "ty/transport/rendezvous.hpp"
#include "ty/transport/socket.hpp"
#include "ty/transport/tcp_link.hpp"
#include "ty/transport/transport.hpp"
#include "ty/transport/ws_link.hpp"

namespace ty::transport {

enum class TransportPath : std::uint8_t { Direct = 0, Relay = 1, SignalingHttp = 2 };
std::string_view transport_path_name(TransportPath path);  // "Direct", "Relay", "SignalingHttp"

struct ConnectedPath {
  std::unique_ptr<Transport> transport;
  TransportPath path = TransportPath::Relay;
};

// Why connect_path found no link.
enum class ConnectPathError : std::uint8_t {
  RelayUrlBlank,        // the direct attempt failed and no relay is set
  NoRelayTicket,        // a relay is set but the session has no ticket for it
  WsRelayFailed,        // the WebSocket relay did not connect
  RelayAddressInvalid,  // the relay address names no host and port
  TcpRelayFailed,       // the TCP relay did not connect
};

// "relay_url boş; signaling HTTP zarfları kullanılacak", "relay bileti yok",
// "ws relay bağlantısı başarısız", "relay adresi geçersiz",
// "relay bağlantısı başarısız".
std::string_view to_text(ConnectPathError error);

// The length of the direct attempt and the timings of the relay links;
// tests shorten them.
struct ConnectPathOptions {
  std::chrono::milliseconds direct_limit = kDirectAttemptLimit;
  TcpLinkTimings tcp;
  WsLinkTimings ws;
};

// Runs the direct attempt on `listener` (closed before any relay attempt and
// after a direct success), then the WebSocket relay for a ws:// or wss://
// address, else the TCP relay.
[[nodiscard]] std::expected<ConnectedPath, ConnectPathError> connect_path(
    Socket listener, std::string_view relay_address, std::string_view session_id, std::uint8_t role,
    std::span<const PeerCandidate> peer_candidates, const std::optional<std::string>& ticket,
    std::shared_ptr<const networking::TlsConfig> tls, ConnectPathOptions options = {});

}  // namespace ty::transport
