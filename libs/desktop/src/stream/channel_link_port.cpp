#include "ty/desktop/stream/channel_link_port.hpp"

#include <thread>

namespace ty::desktop::stream {

ChannelLinkPort::ChannelLinkPort(std::shared_ptr<const ty::session::ChannelLink> link,
                                 ty::session::ApiClient api, std::string_view own)
    : link_(std::move(link)),
      api_(std::move(api)),
      own_(own),
      peer_(own == ty::session::kClientDirection ? ty::session::kViewerDirection
                                                 : ty::session::kClientDirection) {}

bool ChannelLinkPort::send_message(std::span<const std::uint8_t> message) {
  return ty::session::send_outbound(*link_, api_, own_, message);
}

std::string ChannelLinkPort::session_id() const {
  return link_->session_id();
}

std::vector<ty::session::InboundMessage> ChannelLinkPort::drain() {
  return ty::session::drain_inbound(*link_, api_, peer_, window_);
}

std::vector<ty::session::InboundMessage> ChannelLinkPort::wait_inbound(
    std::chrono::microseconds wait) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  const Clock::time_point until = Clock::now() + wait;
  for (;;) {
    // The link waits in whole milliseconds: to the nearest, so that the waits
    // come out right on average without a second wake-up for the rest.
    const auto left = std::chrono::round<milliseconds>(until - Clock::now());
    if (left <= milliseconds::zero()) return {};
    // Without a link (or once it ended) there is nothing to wait on.
    if (!ty::session::relay_link_up(link_->relay())) break;
    auto messages = ty::session::receive_inbound_for(*link_, api_, peer_, window_, left);
    if (!messages.empty()) return messages;
  }
  std::this_thread::sleep_until(until);
  return {};
}

bool ChannelLinkPort::link_up() const {
  return ty::session::relay_link_up(link_->relay());
}

}  // namespace ty::desktop::stream
