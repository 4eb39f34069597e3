#pragma once
// The stream threads' channel over the session's secure channel link: sends
// are sealed as this end's direction, drains open the peer's messages (relay
// or direct link first, HTTP envelopes on the server as the fallback).
#include <memory>
#include <string>
#include <string_view>

#include "ty/session/channel.hpp"
#include "ty/desktop/stream/stream_ports.hpp"

namespace ty::desktop::stream {

class ChannelLinkPort final : public StreamChannel {
 public:
  // `own` is "client" or "viewer"; the peer is the other one. `api` is the
  // server of the envelope fallback.
  ChannelLinkPort(std::shared_ptr<const ty::session::ChannelLink> link, ty::session::ApiClient api,
                  std::string_view own);

  bool send_message(std::span<const std::uint8_t> message) override;
  std::string session_id() const override;
  std::vector<ty::session::InboundMessage> drain() override;
  std::vector<ty::session::InboundMessage> wait_inbound(std::chrono::microseconds wait) override;
  bool link_up() const override;

 private:
  std::shared_ptr<const ty::session::ChannelLink> link_;
  ty::session::ApiClient api_;
  std::string own_;
  std::string peer_;
  // The peer's numbers delivered so far; starts empty, so the first drain
  // can bring messages the peer sent earlier in the session.
  ty::session::ReplayWindow window_;
};

}  // namespace ty::desktop::stream
