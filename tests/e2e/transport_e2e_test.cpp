// Transport selection through the real API server: a client end and a viewer
// end of one session, with the direct attempt switched off, reach the
// server's WebSocket relay (wss) or its TCP relay and carry messages both
// ways over it; when the relay goes away in the middle of the session, the
// holders empty and the session goes on over HTTP envelopes without losing a
// message.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "e2e_support.hpp"
#include "ty/session/transport_selection.hpp"

namespace ty {
namespace {

using namespace std::chrono_literals;
using e2e::text_of;
using ty::session::ChannelState;
using ty::session::RelayLink;
using ty::transport::TransportPath;

// One end of a session: its channel, its link holder and its relay ticket.
struct End {
  RelayLink holder;
  std::optional<ChannelState> channel;
  std::optional<std::string> ticket;
  std::string_view own;
  std::string_view peer;
  std::uint8_t role = 1;
  // The stream side: its channel link and the peer's numbers seen so far.
  std::shared_ptr<ty::session::ChannelLink> link;
  ty::session::ReplayWindow window;
};

class TransportE2e : public e2e::ServerFixture {
 protected:
  void configure(server::ServerConfig& config) override {
    config.rate_limit = {100000.0, 100000.0};
  }

  // The relay settings of the two relay kinds: blank gives the wss:// form of
  // the signaling base; the TCP relay listens on a port of its own.
  std::string ws_relay_setting() const { return ""; }
  std::string tcp_relay_setting() const {
    return "tcp://127.0.0.1:" + std::to_string(server_->tcp_relay_port());
  }

  // Signaling up to a redeemed session, then both channels up to ready.
  void open_ready_session() {
    client_.own = "client";
    client_.peer = "viewer";
    client_.role = 1;
    viewer_.own = "viewer";
    viewer_.peer = "client";
    viewer_.role = 2;
    auto viewer_key = ty::session::generate_ephemeral_key();
    const auto opened = open_session(viewer_key);
    ASSERT_TRUE(opened.has_value());
    client_.ticket = opened->client_ticket;
    viewer_.ticket = opened->viewer_ticket;
    client_.channel.emplace(ty::session::new_client_channel(opened->session_id, client_.holder,
                                                            client_.ticket.value_or("")));
    viewer_.channel.emplace(ty::session::new_viewer_channel(
        opened->session_id, std::move(viewer_key), viewer_.holder, viewer_.ticket.value_or("")));
    establish(*client_.channel, *viewer_.channel);
    ASSERT_TRUE(client_.channel->encrypted);
    ASSERT_TRUE(viewer_.channel->encrypted);
  }

  // Both ends select at once, as their loops would, with no direct attempt.
  std::pair<TransportPath, TransportPath> select_both(const std::string& relay_setting) {
    const ty::session::SelectTransportOptions no_direct{.direct_limit = 0ms};
    auto viewer = std::async(std::launch::async, [&] {
      return ty::session::select_transport_path(viewer_.holder, relay_setting, e2e::api_of(base_),
                                                *viewer_.channel, viewer_.role, viewer_.ticket,
                                                no_direct);
    });
    const TransportPath client = ty::session::select_transport_path(
        client_.holder, relay_setting, e2e::api_of(base_), *client_.channel, client_.role,
        client_.ticket, no_direct);
    const TransportPath viewer_path = viewer.get();
    client_.link = ty::session::open_channel_link(*client_.channel, client_.holder);
    viewer_.link = ty::session::open_channel_link(*viewer_.channel, viewer_.holder);
    return {client, viewer_path};
  }

  // How many envelopes one end has stored on the server.
  std::size_t stored(const End& end) {
    return stored_numbers(end.channel->session_id, end.own, end.channel->relay_ticket).size();
  }

  // Sends `texts` from one end as its stream thread would and collects them
  // at the other end's stream side, in the order they arrived.
  std::vector<std::string> exchange(End& from, End& to, const std::vector<std::string>& texts) {
    for (const std::string& text : texts)
      EXPECT_TRUE(ty::session::send_outbound(*from.link, e2e::api_of(base_), from.own,
                                             ty::session::text_bytes(text)))
          << text;
    std::vector<std::string> got;
    for (int pass = 0; pass < 3000 && got.size() < texts.size(); ++pass) {
      for (auto& message :
           ty::session::drain_inbound(*to.link, e2e::api_of(base_), to.peer, to.window)) {
        const std::string text = text_of(message.plaintext);
        if (text.starts_with("RCH1")) got.push_back(text);
      }
      std::this_thread::sleep_for(2ms);
    }
    return got;
  }

  // The session's messages go both ways over the held links; none is stored
  // on the server.
  void expect_carried_by_relay() {
    const std::size_t client_stored = stored(client_);
    const std::size_t viewer_stored = stored(viewer_);
    const std::vector<std::string> down = {"RCH1 bir", "RCH1 iki", "RCH1 üç"};
    const std::vector<std::string> up = {"RCH1 tamam"};
    EXPECT_EQ(exchange(client_, viewer_, down), down);
    EXPECT_EQ(exchange(viewer_, client_, up), up);
    EXPECT_EQ(stored(client_), client_stored);
    EXPECT_EQ(stored(viewer_), viewer_stored);
  }

  // Messages go over the relay, the relay dies with its server, the server
  // comes back without the old links but with the session's envelopes: both
  // holders empty and every later message arrives over HTTP envelopes.
  void relay_dies_midway(const std::string& relay_setting) {
    ASSERT_EQ(select_both(relay_setting),
              std::make_pair(TransportPath::Relay, TransportPath::Relay));
    const std::vector<std::string> before = {"RCH1 relay 1", "RCH1 relay 2"};
    const std::vector<std::string> answer = {"RCH1 relay yanıt"};
    EXPECT_EQ(exchange(client_, viewer_, before), before);
    EXPECT_EQ(exchange(viewer_, client_, answer), answer);

    server_->stop();
    server_.reset();
    start_server();
    for (End* end : {&client_, &viewer_}) {
      for (int pass = 0; pass < 3000 && ty::session::relay_link_up(end->holder); ++pass) {
        (void)ty::session::drain_inbound(*end->link, e2e::api_of(base_), end->peer, end->window);
        std::this_thread::sleep_for(2ms);
      }
      EXPECT_FALSE(ty::session::relay_link_up(end->holder)) << end->own;
    }

    const std::vector<std::string> down = {"RCH1 zarf 1", "RCH1 zarf 2", "RCH1 zarf 3"};
    const std::vector<std::string> up = {"RCH1 zarf yanıt"};
    const std::size_t client_stored = stored(client_);
    EXPECT_EQ(exchange(client_, viewer_, down), down);
    EXPECT_EQ(exchange(viewer_, client_, up), up);
    EXPECT_EQ(stored(client_), client_stored + down.size());
  }

  End client_;
  End viewer_;
};

TEST_F(TransportE2e, TheWebSocketRelayCarriesTheSessionBothWays) {
  ASSERT_NO_FATAL_FAILURE(open_ready_session());
  ASSERT_TRUE(client_.ticket && viewer_.ticket);
  EXPECT_EQ(select_both(ws_relay_setting()),
            std::make_pair(TransportPath::Relay, TransportPath::Relay));
  ASSERT_TRUE(ty::session::relay_link_up(client_.holder));
  ASSERT_TRUE(ty::session::relay_link_up(viewer_.holder));
  expect_carried_by_relay();
}

TEST_F(TransportE2e, TheTcpRelayCarriesTheSessionBothWays) {
  ASSERT_NO_FATAL_FAILURE(open_ready_session());
  EXPECT_EQ(select_both(tcp_relay_setting()),
            std::make_pair(TransportPath::Relay, TransportPath::Relay));
  ASSERT_TRUE(ty::session::relay_link_up(client_.holder));
  ASSERT_TRUE(ty::session::relay_link_up(viewer_.holder));
  expect_carried_by_relay();
}

TEST_F(TransportE2e, WhenTheWebSocketRelayDiesTheSessionGoesOnOverEnvelopesWithoutLoss) {
  ASSERT_NO_FATAL_FAILURE(open_ready_session());
  relay_dies_midway(ws_relay_setting());
}

TEST_F(TransportE2e, WhenTheTcpRelayDiesTheSessionGoesOnOverEnvelopesWithoutLoss) {
  ASSERT_NO_FATAL_FAILURE(open_ready_session());
  relay_dies_midway(tcp_relay_setting());
}

}  // namespace
}  // namespace ty
