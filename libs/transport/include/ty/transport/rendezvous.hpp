#pragma once
// Opening a direct TCP link: both ends listen and both connect to the other's
// candidates; the first connection on which the "RPH1" hello passes becomes
// the link.
//
//   hello  "RPH1" role(1) L(1) session id(L)   (one carrier record)
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ty/transport/candidates.hpp"
#include "ty/transport/socket.hpp"
#include "ty/transport/tcp_link.hpp"

namespace ty::transport {

inline constexpr std::chrono::milliseconds kDirectAttemptLimit{2500};
inline constexpr std::chrono::milliseconds kCandidateConnectTimeout{350};
inline constexpr std::chrono::seconds kHelloReadTimeout{2};
inline constexpr std::chrono::milliseconds kRendezvousPause{40};

// The hello of this end, or nothing when the session id is not 1 to 64 bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> encode_hello(std::uint8_t role,
                                                                    std::string_view session_id);
// Checks a received hello record against the own session id; the peer's role
// byte is not looked at.
[[nodiscard]] std::expected<void, PathError> check_hello(std::span<const std::uint8_t> record,
                                                         std::string_view session_id);

// On one connected socket (taken over): sends the own hello, reads the peer's
// (at most 2 s) and starts the link. The socket is closed on every error.
[[nodiscard]] std::expected<std::unique_ptr<TcpLink>, PathError> p2p_hello(
    Socket socket, std::uint8_t role, std::string_view session_id);

// Accepts on `listener` and connects to `candidates` until a hello passes or
// `limit` has run out. Connections are handled side by side, so two ends that
// connect to each other at the same moment never wait on each other. So that
// both ends keep the same connection, the client (role 1) sends its hello at
// once on every connection, and the viewer answers only the first connection
// on which a valid client hello arrived. A candidate that is no IP address
// ends the attempt at once with P2pFailed.
[[nodiscard]] std::expected<std::unique_ptr<TcpLink>, PathError> p2p_rendezvous(
    const Socket& listener, std::span<const PeerCandidate> candidates, std::uint8_t role,
    std::string_view session_id, std::chrono::milliseconds limit);

}  // namespace ty::transport
