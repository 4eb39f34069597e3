/*
 * Decides how the two ends of a session exchange data. It publishes this side's candidates over
 * the signaling channel, waits for the peer's, and lets connect_path() try the direct and relay
 * routes. A connected transport goes into the RelayLink and its path is returned; if nothing
 * connects, nothing is stored and the answer is SignalingHttp. Everything runs on the calling
 * thread, which blocks during the wait and the connection attempts.
 */
#include "ty/session/transport_selection.hpp"

#include <thread>
#include <utility>

#include "ty/core/logging/log.hpp"
#include "ty/transport/relay_address.hpp"

namespace ty::session {
namespace {

constexpr std::string_view kTarget = "ty_desktop::relaybridge";

// The word of the other side: role 1 gets the viewer's, any other value the client's. It names
// both the direction to poll and the role expected inside the bundle.
std::string_view peer_direction_word(std::uint8_t role) {
  return role == 1 ? kViewerDirection : kClientDirection;
}

// Stores a connected link; one stored meanwhile by another thread is dropped.
ty::transport::TransportPath keep(const RelayLink& holder, ty::transport::ConnectedPath connected) {
  holder.store(std::move(connected.transport));
  return connected.path;
}

// No candidates of our own: the direct attempt can only listen on loopback,
// and the relay is what remains.
ty::transport::TransportPath select_without_candidates(
    const RelayLink& holder, const std::string& relay_address, const std::string& session_id,
    std::uint8_t role, const std::optional<std::string>& ticket,
    std::shared_ptr<const networking::TlsConfig> tls, const SelectTransportOptions& options) {
  auto listener = ty::transport::open_loopback_listener();
  // connect_path() takes a listener, so without one the relay is not attempted either.
  if (!listener) return ty::transport::TransportPath::SignalingHttp;
  auto connected = ty::transport::connect_path(
      std::move(*listener), relay_address, session_id, role, {}, ticket, std::move(tls),
      {.direct_limit = options.direct_limit, .tcp = options.tcp, .ws = options.ws});
  if (!connected) return ty::transport::TransportPath::SignalingHttp;
  return keep(holder, std::move(*connected));
}

}  // namespace

std::vector<ty::transport::PeerCandidate> await_peer_candidates(const ApiClient& api,
                                                                ChannelState& channel,
                                                                std::string_view peer,
                                                                std::chrono::milliseconds wait,
                                                                std::chrono::milliseconds pause) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Checked before each poll, so a wait of zero returns without asking the server. With a wait
    // of 1000 ms, a pause of 300 ms and instant polls, it asks at 0, 300, 600 and 900 ms and gives
    // up at 1200: the limit can be overrun by one poll and one pause.
    if (std::chrono::steady_clock::now() - start >= wait) return {};
    for (const Bytes& message : poll_channel_messages(api, channel, peer)) {
      auto bundle = ty::transport::parse_candidate_bundle(message);
      // The first bundle with the peer's role wins, even if its list is empty, which the caller
      // cannot tell from a timeout. Messages that do not parse or carry another role are skipped.
      if (bundle && bundle->role == peer) return std::move(bundle->candidates);
    }
    std::this_thread::sleep_for(pause);
  }
}

ty::transport::TransportPath select_transport_path(const RelayLink& holder,
                                                   std::string_view relay_setting,
                                                   const ApiClient& api, ChannelState& channel,
                                                   std::uint8_t role,
                                                   const std::optional<std::string>& ticket,
                                                   SelectTransportOptions options) {
  // Closing first means that sends during the selection do not go to the old link, and that a
  // failed selection does not leave it in place.
  close_relay_link(holder);
  const std::string session_id = channel.session_id;
  const std::string relay_address = ty::transport::choose_relay_address(relay_setting, api.base());
  auto tls = api.tls();

  auto offer = ty::transport::prepare_local_offer(session_id, role);
  if (!offer) {
    core::log_warn(kTarget, "aday toplanamadı; doğrudan relay", {{"error", offer.error().text()}});
    return select_without_candidates(holder, relay_address, session_id, role, ticket,
                                     std::move(tls), options);
  }

  if (options.advertised_host) {
    // Only the host is replaced. This has to happen before the bundle is encoded, or the peer
    // would receive the original hosts.
    for (auto& candidate : offer->bundle.candidates) candidate.host = *options.advertised_host;
  }
  const std::string_view own = ty::transport::direction_word(role);
  // Published before the wait below; if both ends waited first, neither would see the other's
  // candidates in time. A failure here does not stop the selection, since the relay may still
  // connect.
  if (auto encoded = ty::transport::encode_candidate_bundle(offer->bundle))
    (void)send_channel_message(api, channel, own, *encoded);
  const auto peer_candidates = await_peer_candidates(api, channel, peer_direction_word(role));
  core::log_info(kTarget, "P2P adayları hazır",
                 {{"local", offer->bundle.candidates.size()}, {"remote", peer_candidates.size()}});

  // The listener is moved out of the offer here and belongs to the attempt from now on. An empty
  // peer list is passed on as it is, not treated as an error.
  auto connected = ty::transport::connect_path(
      std::move(offer->listener), relay_address, session_id, role, peer_candidates, ticket,
      std::move(tls), {.direct_limit = options.direct_limit, .tcp = options.tcp, .ws = options.ws});
  if (!connected) {
    core::log_warn(kTarget, "P2P ve relay başarısız; signaling HTTP zarfları",
                   {{"error", ty::transport::to_text(connected.error())}});
    return ty::transport::TransportPath::SignalingHttp;
  }
  const ty::transport::TransportPath path = keep(holder, std::move(*connected));
  core::log_info(kTarget, "taşıma yolu seçildi",
                 {{"path", ty::transport::transport_path_name(path)}});
  return path;
}

}  // namespace ty::session
