#pragma once
// The WebSocket relay at /v1/relay on the API port. The HTTPS listener hands over a
// connection whose request asks for the WebSocket upgrade; from then on each binary
// message is one relay frame, the first one the join. Included only by translation
// units that already compile Boost.Beast.
#include <memory>
#include <string>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "connection_gate.hpp"
#include "relay_hub.hpp"
#include "tls_stream.hpp"

namespace ty::server {

inline constexpr std::string_view kRelayPath = "/v1/relay";

// True for a WebSocket upgrade request.
bool is_websocket_upgrade(
    const boost::beast::http::request<boost::beast::http::string_body>& request);

// Completes the upgrade on `stream` (TLS already up) and serves the relay on it, once
// `gate` has given the connection a place (else the connection is closed).
void start_ws_relay(TlsStream stream,
                    boost::beast::http::request<boost::beast::http::string_body> request,
                    std::shared_ptr<RelayHub> hub, std::string remote,
                    const std::shared_ptr<ConnectionGate>& gate);

}  // namespace ty::server
