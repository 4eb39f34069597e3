#pragma once
// A WebSocket relay on 127.0.0.1 for tests and benchmarks (TLS with the given
// credentials, or plain): reads each end's join from its first binary
// message, answers it as told, and once two ends of one session have joined
// passes every binary message of one end to the other unchanged.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ty/protocol/relay_frames.hpp"
#include "ty/testing/tls_test_ca.hpp"

namespace ty::transport::testing {

class WsRelayStub {
 public:
  enum class Answer {
    Ok,
    Silent,            // upgrade, then never answer the join
    Refuse,            // answer with the refusal status
    DataFirst,         // a data frame, then Ack Ok
    TextAndPingFirst,  // a text message and a ping, then Ack Ok
  };
  struct Options {
    Answer answer = Answer::Ok;
    ty::protocol::AckStatus refusal = ty::protocol::AckStatus::Full;
  };

  // TLS with these credentials; nullptr for plain ws://.
  explicit WsRelayStub(const ty::testing::TlsCredentials* credentials, Options options);
  explicit WsRelayStub(const ty::testing::TlsCredentials* credentials)
      : WsRelayStub(credentials, Options{}) {}
  ~WsRelayStub();
  WsRelayStub(const WsRelayStub&) = delete;
  WsRelayStub& operator=(const WsRelayStub&) = delete;

  std::uint16_t port() const;
  // "wss://<host>:<port>/v1/relay" ("ws://" when plain).
  std::string url(std::string_view host = "localhost") const;

  // Cuts every connection at the TCP level.
  void kill_connections();
  // While paused, nothing is read from any joined end.
  void pause_reading(bool paused);
  // Sends a binary message as it is to every joined end.
  void send_to_all(std::vector<std::uint8_t> message);

  // Messages passed from one joined end to the other so far.
  std::size_t forwarded() const;
  std::size_t pings_received() const;
  std::size_t closes_received() const;
  std::size_t joins_received() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ty::transport::testing
