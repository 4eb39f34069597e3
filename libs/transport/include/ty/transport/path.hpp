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

// Error texts of connect_path.
inline constexpr std::string_view kNoRelayTicket = "relay bileti yok";
inline constexpr std::string_view kWsRelayFailed = "ws relay bağlantısı başarısız";
inline constexpr std::string_view kRelayAddressInvalid = "relay adresi geçersiz";
inline constexpr std::string_view kTcpRelayFailed = "relay bağlantısı başarısız";

// The length of the direct attempt and the timings of the relay links;
// tests shorten them.
struct ConnectPathOptions {
  std::chrono::milliseconds direct_limit = kDirectAttemptLimit;
  TcpLinkTimings tcp;
  WsLinkTimings ws;
};

// Runs the direct attempt on `listener` (closed before any relay attempt and
// after a direct success), then the WebSocket relay for a ws:// or wss://
// address, else the TCP relay. Fails with one of the texts above or
// kRelayUrlBlank.
std::expected<ConnectedPath, std::string> connect_path(
    Socket listener, std::string_view relay_address, std::string_view session_id, std::uint8_t role,
    std::span<const PeerCandidate> peer_candidates, const std::optional<std::string>& ticket,
    std::shared_ptr<const networking::TlsConfig> tls, ConnectPathOptions options = {});

}  // namespace ty::transport
