#pragma once
// Choosing how a session's sealed messages travel once its channel is ready:
// the two ends swap their direct-link candidates as "TYC1" messages over the
// channel, then try the direct link, then the one relay that the scheme of the
// relay address names; the link reached is stored in the session's holder.
// Without a link every message goes as an HTTP envelope. Both ends run the
// same procedure; the role only names the sender.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ty/session/channel.hpp"
#include "ty/session/relay_link.hpp"
#include "ty/transport/candidates.hpp"
#include "ty/transport/path.hpp"
#include "ty/transport/rendezvous.hpp"

namespace ty::session {

// How long an end waits for the peer's candidates, and its pause between polls.
inline constexpr std::chrono::milliseconds kCandidateWait{2200};
inline constexpr std::chrono::milliseconds kCandidatePollPause{120};

struct SelectTransportOptions {
  // The length of the direct attempt; zero skips it and goes to the relay.
  std::chrono::milliseconds direct_limit = ty::transport::kDirectAttemptLimit;
  // When set, this end offers the given host in place of the gathered
  // interface addresses (its listener accepts on every interface). Tests use
  // "127.0.0.1" so that the direct attempt stays on loopback.
  std::optional<std::string> advertised_host;
  // The relay links' timings.
  ty::transport::TcpLinkTimings tcp;
  ty::transport::WsLinkTimings ws;
};

// Polls the channel for the peer's candidate bundle (a "TYC1" message whose
// role is `peer`) for at most `wait`, pausing `pause` between polls. Every
// other message taken meanwhile is discarded, and so is the rest of the batch
// after the bundle. Empty when the wait runs out.
std::vector<ty::transport::PeerCandidate> await_peer_candidates(
    const ApiClient& api, ChannelState& channel, std::string_view peer,
    std::chrono::milliseconds wait = kCandidateWait,
    std::chrono::milliseconds pause = kCandidatePollPause);

// Empties `holder`, swaps candidates with the peer over `channel` (which the
// caller holds exclusively for the whole call), connects, and stores the link
// reached in `holder`. `relay_setting` is the relay_url setting, `api` the
// signaling API (its TLS trust also serves the WebSocket relay), `role` 1 for
// the client and 2 for the viewer, `ticket` the session's relay ticket. Returns Direct or Relay
// with the link held, or SignalingHttp with the holder empty.
ty::transport::TransportPath select_transport_path(const RelayLink& holder,
                                                   std::string_view relay_setting,
                                                   const ApiClient& api, ChannelState& channel,
                                                   std::uint8_t role,
                                                   const std::optional<std::string>& ticket,
                                                   SelectTransportOptions options = {});

}  // namespace ty::session
