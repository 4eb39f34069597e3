// The end-to-end channel through the real API server: a client end and a
// viewer end on two threads run the handshake to "ready" and exchange sealed
// messages over the server's envelope store, also across a server restart.
#include <gtest/gtest.h>

#include "e2e_support.hpp"

namespace ty {
namespace {

using e2e::text_of;
using ty::session::ChannelState;

class Channel : public e2e::ServerFixture {
 protected:
  // Both ends poll as fast as the server answers.
  void configure(server::ServerConfig& config) override {
    config.rate_limit = {100000.0, 100000.0};
  }

  // A session opened through signaling, with both ends' channels established.
  std::pair<ChannelState, ChannelState> ready_channel() {
    auto viewer_key = ty::session::generate_ephemeral_key();
    const auto opened = open_session(viewer_key);
    EXPECT_TRUE(opened.has_value());
    const std::string session_id = opened ? opened->session_id : std::string();
    ChannelState client = ty::session::new_client_channel(
        session_id, ty::session::RelayLink{}, opened ? opened->client_ticket.value_or("") : "");
    ChannelState viewer =
        ty::session::new_viewer_channel(session_id, std::move(viewer_key), ty::session::RelayLink{},
                                        opened ? opened->viewer_ticket.value_or("") : "");
    if (opened) establish(client, viewer);
    return {std::move(client), std::move(viewer)};
  }

  // Polls until `count` messages have come or the passes run out.
  std::vector<std::string> receive(ChannelState& state, std::string_view peer, std::size_t count) {
    std::vector<std::string> got;
    for (int pass = 0; pass < 500 && got.size() < count; ++pass)
      for (auto& m : ty::session::poll_channel_messages(e2e::api_of(base_), state, peer))
        got.push_back(text_of(m));
    return got;
  }
};

TEST_F(Channel, BothEndsReachReadyAndExchangeMessagesBothWays) {
  auto [client, viewer] = ready_channel();
  ASSERT_TRUE(client.encrypted);
  ASSERT_TRUE(viewer.encrypted);
  const std::string session_id = client.session_id;

  ty::protocol::Permissions granted;
  granted.mouse = true;
  EXPECT_TRUE(ty::session::send_permissions(e2e::api_of(base_), client, granted));
  EXPECT_TRUE(ty::session::send_channel_message(e2e::api_of(base_), client, "client",
                                                ty::session::text_bytes("RCH1 merhaba")));
  EXPECT_TRUE(ty::session::send_channel_message(e2e::api_of(base_), viewer, "viewer",
                                                ty::session::text_bytes("RCH1 selam")));

  auto at_viewer = receive(viewer, "client", 2);
  ASSERT_EQ(at_viewer.size(), 2u);
  EXPECT_EQ(at_viewer[0].substr(0, 4), "TYP1");
  EXPECT_EQ(at_viewer[1], "RCH1 merhaba");
  EXPECT_EQ(receive(client, "viewer", 1), std::vector<std::string>{"RCH1 selam"});

  // The confirmation went as number 1; messages count from 2.
  EXPECT_EQ(stored_numbers(session_id, "client", client.relay_ticket),
            (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(stored_numbers(session_id, "viewer", client.relay_ticket),
            (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(Channel, RestartingTheServerBetweenTwoMessagesLosesNothing) {
  auto [client, viewer] = ready_channel();
  ASSERT_TRUE(viewer.encrypted);

  EXPECT_TRUE(ty::session::send_channel_message(e2e::api_of(base_), client, "client",
                                                ty::session::text_bytes("önce")));
  server_->stop();
  server_.reset();
  start_server();
  EXPECT_TRUE(ty::session::send_channel_message(e2e::api_of(base_), client, "client",
                                                ty::session::text_bytes("sonra")));
  EXPECT_TRUE(ty::session::send_channel_message(e2e::api_of(base_), viewer, "viewer",
                                                ty::session::text_bytes("yanıt")));

  EXPECT_EQ(receive(viewer, "client", 2), (std::vector<std::string>{"önce", "sonra"}));
  EXPECT_EQ(receive(client, "viewer", 1), std::vector<std::string>{"yanıt"});
}

}  // namespace
}  // namespace ty
