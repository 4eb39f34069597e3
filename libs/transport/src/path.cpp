#include "ty/transport/path.hpp"

#include "ty/core/logging/log.hpp"
#include "ty/transport/relay_address.hpp"
#include "ty/transport/rendezvous.hpp"
#include "ty/transport/tcp_link.hpp"
#include "ty/transport/ws_link.hpp"

namespace ty::transport {

namespace {

constexpr std::string_view kLogTarget = "ty_relay::path";

// Query strings may carry secrets: logs show the address without one.
std::string without_query(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

}  // namespace

std::string_view transport_path_name(TransportPath path) {
  switch (path) {
    case TransportPath::Direct:
      return "Direct";
    case TransportPath::Relay:
      return "Relay";
    case TransportPath::SignalingHttp:
      return "SignalingHttp";
  }
  return "SignalingHttp";
}

std::string_view to_text(ConnectPathError error) {
  switch (error) {
    case ConnectPathError::RelayUrlBlank:
      return "relay_url boş; signaling HTTP zarfları kullanılacak";
    case ConnectPathError::NoRelayTicket:
      return "relay bileti yok";
    case ConnectPathError::WsRelayFailed:
      return "ws relay bağlantısı başarısız";
    case ConnectPathError::RelayAddressInvalid:
      return "relay adresi geçersiz";
    case ConnectPathError::TcpRelayFailed:
      return "relay bağlantısı başarısız";
  }
  return "relay bağlantısı başarısız";
}

std::expected<ConnectedPath, ConnectPathError> connect_path(
    Socket listener, std::string_view relay_address, std::string_view session_id, std::uint8_t role,
    std::span<const PeerCandidate> peer_candidates, const std::optional<std::string>& ticket,
    std::shared_ptr<const networking::TlsConfig> tls, ConnectPathOptions options) {
  const auto remote = static_cast<std::uint64_t>(peer_candidates.size());
  auto direct = p2p_rendezvous(listener, peer_candidates, role, session_id, options.direct_limit);
  // Closed whichever way the rendezvous ended, so that during the relay attempt no peer can
  // connect to a port where nobody accepts any more.
  listener.reset();
  if (direct) {
    core::log_info(kLogTarget, "P2P bağlantısı kuruldu", {{"kind", "direct"}, {"remote", remote}});
    return ConnectedPath{std::move(*direct), TransportPath::Direct};
  }
  core::log_info(kLogTarget, "P2P başarısız; relay deneniyor",
                 {{"error", direct.error().text()}, {"remote", remote}});

  // A blank address has its own error, which lets the caller tell an unset relay from one that
  // could not be reached.
  auto address = configured_relay_url(relay_address);
  if (!address) return std::unexpected(ConnectPathError::RelayUrlBlank);
  if (!ticket || ticket->empty()) return std::unexpected(ConnectPathError::NoRelayTicket);

  const ty::protocol::Role own_role =
      role == 1 ? ty::protocol::Role::Client : ty::protocol::Role::Viewer;
  if (address->starts_with("wss://") || address->starts_with("ws://")) {
    auto link =
        connect_ws_relay(*address, session_id, own_role, *ticket, std::move(tls), options.ws);
    if (!link) return std::unexpected(ConnectPathError::WsRelayFailed);
    core::log_info(kLogTarget, "ws relay bağlandı",
                   {{"url", without_query(*address)}, {"kind", "relay"}});
    return ConnectedPath{std::move(*link), TransportPath::Relay};
  }

  auto host = parse_tcp_relay_addr(*address);
  if (!host) return std::unexpected(ConnectPathError::RelayAddressInvalid);
  auto link = connect_tcp_relay(*host, session_id, own_role, *ticket, options.tcp);
  if (!link) return std::unexpected(ConnectPathError::TcpRelayFailed);
  core::log_info(kLogTarget, "relay fallback bağlandı", {{"host", *host}, {"kind", "relay"}});
  return ConnectedPath{std::move(*link), TransportPath::Relay};
}

}  // namespace ty::transport
