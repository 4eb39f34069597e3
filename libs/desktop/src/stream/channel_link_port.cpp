#include "ty/desktop/stream/channel_link_port.hpp"

namespace ty::desktop::stream {

ChannelLinkPort::ChannelLinkPort(std::shared_ptr<const ty::session::ChannelLink> link, std::string base,
                                 std::string_view own)
    : link_(std::move(link)),
      base_(std::move(base)),
      own_(own),
      peer_(own == ty::session::kClientDirection ? ty::session::kViewerDirection : ty::session::kClientDirection) {}

bool ChannelLinkPort::send_message(std::span<const std::uint8_t> message) {
  return ty::session::send_outbound(*link_, base_, own_, message);
}

std::string ChannelLinkPort::session_id() const { return link_->session_id(); }

std::vector<ty::session::InboundMessage> ChannelLinkPort::drain() {
  return ty::session::drain_inbound(*link_, base_, peer_, window_);
}

bool ChannelLinkPort::link_up() const { return ty::session::relay_link_up(link_->relay()); }

}  // namespace ty::desktop::stream
