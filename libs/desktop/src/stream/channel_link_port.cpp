#include "ty/desktop/stream/channel_link_port.hpp"

namespace ty::desktop::stream {

ChannelLinkPort::ChannelLinkPort(std::shared_ptr<const ChannelLink> link, std::string base,
                                 std::string_view own)
    : link_(std::move(link)),
      base_(std::move(base)),
      own_(own),
      peer_(own == kClientDirection ? kViewerDirection : kClientDirection) {}

bool ChannelLinkPort::send_message(std::span<const std::uint8_t> message) {
  return send_outbound(*link_, base_, own_, message);
}

std::string ChannelLinkPort::session_id() const { return link_->session_id(); }

std::vector<InboundMessage> ChannelLinkPort::drain() {
  return drain_inbound(*link_, base_, peer_, window_);
}

bool ChannelLinkPort::link_up() const { return relay_link_up(link_->relay()); }

}  // namespace ty::desktop::stream
