// Transport selection through the real API server: a client end and a viewer
// end of one session, with the direct attempt switched off, reach the
// server's WebSocket relay (wss) or its TCP relay and carry messages both
// ways over it; when the relay goes away in the middle of the session, the
// holders empty and the session goes on over HTTP envelopes without losing a
// message.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ty/authentication/client_state.hpp"
#include "ty/authentication/data_protection.hpp"
#include "ty/authentication/presence.hpp"
#include "ty/desktop/channel.hpp"
#include "ty/desktop/directory.hpp"
#include "ty/desktop/relaybridge.hpp"
#include "ty/desktop/signal.hpp"
#include "ty/networking/http_client.hpp"
#include "ty/server/server.hpp"
#include "ty/testing/temp_dir.hpp"
#include "ty/testing/tls_test_ca.hpp"

namespace ty {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using desktop::Bytes;
using desktop::ChannelState;
using desktop::RelayLink;
using relay::TransportPath;

std::string text_of(const Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

// One end of a session: its channel, its link holder and its relay ticket.
struct End {
  RelayLink holder;
  std::optional<ChannelState> channel;
  std::optional<std::string> ticket;
  std::string_view own;
  std::string_view peer;
  std::uint8_t role = 1;
  // The stream side: its channel link and the peer's numbers seen so far.
  std::shared_ptr<desktop::ChannelLink> link;
  desktop::ReplayWindow window;
};

class TransportE2e : public ::testing::Test {
 protected:
  // One CA for the whole process: the shared TLS configuration reads the
  // extra trusted certificate once.
  static testing::TestCertificateAuthority& ca() {
    static testing::TestCertificateAuthority authority;
    static const bool trusted =
        ::setenv("TY_TLS_CERT", authority.certificate_path().c_str(), 1) == 0;
    EXPECT_TRUE(trusted);
    return authority;
  }

  void SetUp() override {
    const auto credentials =
        ca().issue_server_certificate({"localhost"}, {"127.0.0.1"}, "e2e-transport");
    config_.port = 0;
    config_.cert_path = credentials.certificate_path;
    config_.key_path = credentials.private_key_path;
    config_.db_path = dir_.path() / "tessary.db";
    config_.scrypt_log2_n = 10;
    config_.rate_limit = {100000.0, 100000.0};
    ASSERT_TRUE(
        server::add_operator(config_.db_path, "op", "parola", config_.scrypt_log2_n).has_value());
    start_server();

    protection_ = authentication::user_key_protection(dir_.path() / "keys" / "user.key");
    auto state = authentication::ClientState::create(
        dir_.path() / "client" / "device-identity.json", *protection_);
    ASSERT_TRUE(state.has_value()) << state.error().display();
    client_state_.emplace(std::move(*state));
  }

  void start_server() {
    server_ = std::make_unique<server::Server>(config_);
    auto port = server_->start();
    ASSERT_TRUE(port.has_value()) << port.error().message;
    config_.port = *port;  // a restart listens on the same address
    base_ = "https://127.0.0.1:" + std::to_string(*port);
  }

  // The relay settings of the two relay kinds: blank gives the wss:// form of
  // the signaling base; the TCP relay listens on a port of its own.
  std::string ws_relay_setting() const { return ""; }
  std::string tcp_relay_setting() const {
    return "tcp://127.0.0.1:" + std::to_string(server_->tcp_relay_port());
  }

  // Signaling up to a redeemed session, then both channels up to ready.
  void open_session() {
    client_.own = "client";
    client_.peer = "viewer";
    client_.role = 1;
    viewer_.own = "viewer";
    viewer_.peer = "client";
    viewer_.role = 2;
    auto viewer_key = desktop::generate_ephemeral_key();
    auto proof = [&] { return authentication::presence_proof(*client_state_); };
    ASSERT_EQ(desktop::register_presence(base_, proof()), "online");
    auto token = desktop::operator_login(base_, "op", "parola");
    ASSERT_TRUE(token.has_value());
    auto created =
        desktop::create_request(base_, client_state_->identity().display_id, "Op", *token);
    ASSERT_TRUE(created.has_value());
    auto inbox = desktop::poll_inbox(base_, proof());
    ASSERT_TRUE(inbox.has_value() && inbox->has_value());
    auto decision =
        desktop::new_decision_body(client_state_->identity(), created->request_id, "accept");
    desktop::Permissions granted;
    granted.mouse = true;
    auto grant = desktop::respond_decision(base_, *decision, granted);
    ASSERT_TRUE(grant.has_value() && grant->has_value());
    auto poll = desktop::poll_request(base_, created->request_id, created->claim_secret);
    ASSERT_TRUE(poll.has_value() && poll->session_token);
    auto redeemed = desktop::redeem_session(base_, created->request_id, *poll->session_token,
                                            viewer_key.public_hex());
    ASSERT_TRUE(redeemed.has_value());

    const std::string session_id = (*grant)->session_id;
    client_.ticket = (*grant)->relay_ticket;
    viewer_.ticket = redeemed->relay_ticket;
    client_.channel.emplace(desktop::new_client_channel(session_id, client_.holder));
    viewer_.channel.emplace(
        desktop::new_viewer_channel(session_id, std::move(viewer_key), viewer_.holder));

    std::thread client_loop([&] {
      for (int pass = 0; pass < 1000 && !client_.channel->encrypted; ++pass) {
        std::optional<desktop::HandshakeRequest> request;
        if (!client_.channel->handshake_posted) {
          auto built =
              desktop::build_handshake_body(session_id, client_.channel->ephemeral.public_hex(),
                                            client_state_->identity(), core::unix_millis_u128());
          if (built) request = std::move(*built);
        }
        desktop::post_handshake(base_, *client_.channel, std::move(request));
      }
    });
    for (int pass = 0; pass < 1000 && !viewer_.channel->encrypted; ++pass)
      desktop::establish_channel(base_, *viewer_.channel, "viewer", "client");
    client_loop.join();
    ASSERT_TRUE(client_.channel->encrypted);
    ASSERT_TRUE(viewer_.channel->encrypted);
  }

  // Both ends select at once, as their loops would, with no direct attempt.
  std::pair<TransportPath, TransportPath> select_both(const std::string& relay_setting) {
    const desktop::SelectTransportOptions no_direct{.direct_limit = 0ms};
    auto viewer = std::async(std::launch::async, [&] {
      return desktop::select_transport_path(viewer_.holder, relay_setting, base_, *viewer_.channel,
                                            viewer_.role, viewer_.ticket, no_direct);
    });
    const TransportPath client =
        desktop::select_transport_path(client_.holder, relay_setting, base_, *client_.channel,
                                       client_.role, client_.ticket, no_direct);
    const TransportPath viewer_path = viewer.get();
    client_.link = desktop::open_channel_link(*client_.channel, client_.holder);
    viewer_.link = desktop::open_channel_link(*viewer_.channel, viewer_.holder);
    return {client, viewer_path};
  }

  // How many envelopes one end has stored on the server.
  std::size_t stored(const End& end) {
    auto answer = networking::shared_http_agent()->get(
        base_ + "/v1/sessions/" + end.channel->session_id +
        "/envelopes?direction=" + std::string(end.own) + "&after=0");
    EXPECT_TRUE(answer.has_value());
    if (!answer) return 0;
    auto list = desktop::read_envelope_list(answer->body);
    return list ? list->size() : 0;
  }

  // Sends `texts` from one end as its stream thread would and collects them
  // at the other end's stream side, in the order they arrived.
  std::vector<std::string> exchange(End& from, End& to, const std::vector<std::string>& texts) {
    for (const std::string& text : texts)
      EXPECT_TRUE(desktop::send_outbound(*from.link, base_, from.own, desktop::text_bytes(text)))
          << text;
    std::vector<std::string> got;
    for (int pass = 0; pass < 3000 && got.size() < texts.size(); ++pass) {
      for (auto& message : desktop::drain_inbound(*to.link, base_, to.peer, to.window)) {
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
      for (int pass = 0; pass < 3000 && desktop::relay_link_up(end->holder); ++pass) {
        (void)desktop::drain_inbound(*end->link, base_, end->peer, end->window);
        std::this_thread::sleep_for(2ms);
      }
      EXPECT_FALSE(desktop::relay_link_up(end->holder)) << end->own;
    }

    const std::vector<std::string> down = {"RCH1 zarf 1", "RCH1 zarf 2", "RCH1 zarf 3"};
    const std::vector<std::string> up = {"RCH1 zarf yanıt"};
    const std::size_t client_stored = stored(client_);
    EXPECT_EQ(exchange(client_, viewer_, down), down);
    EXPECT_EQ(exchange(viewer_, client_, up), up);
    EXPECT_EQ(stored(client_), client_stored + down.size());
  }

  TempDir dir_;
  server::ServerConfig config_;
  std::unique_ptr<server::Server> server_;
  std::string base_;
  std::unique_ptr<authentication::DataProtection> protection_;
  std::optional<authentication::ClientState> client_state_;
  End client_;
  End viewer_;
};

TEST_F(TransportE2e, TheWebSocketRelayCarriesTheSessionBothWays) {
  ASSERT_NO_FATAL_FAILURE(open_session());
  ASSERT_TRUE(client_.ticket && viewer_.ticket);
  EXPECT_EQ(select_both(ws_relay_setting()),
            std::make_pair(TransportPath::Relay, TransportPath::Relay));
  ASSERT_TRUE(desktop::relay_link_up(client_.holder));
  ASSERT_TRUE(desktop::relay_link_up(viewer_.holder));
  expect_carried_by_relay();
}

TEST_F(TransportE2e, TheTcpRelayCarriesTheSessionBothWays) {
  ASSERT_NO_FATAL_FAILURE(open_session());
  EXPECT_EQ(select_both(tcp_relay_setting()),
            std::make_pair(TransportPath::Relay, TransportPath::Relay));
  ASSERT_TRUE(desktop::relay_link_up(client_.holder));
  ASSERT_TRUE(desktop::relay_link_up(viewer_.holder));
  expect_carried_by_relay();
}

TEST_F(TransportE2e, WhenTheWebSocketRelayDiesTheSessionGoesOnOverEnvelopesWithoutLoss) {
  ASSERT_NO_FATAL_FAILURE(open_session());
  relay_dies_midway(ws_relay_setting());
}

TEST_F(TransportE2e, WhenTheTcpRelayDiesTheSessionGoesOnOverEnvelopesWithoutLoss) {
  ASSERT_NO_FATAL_FAILURE(open_session());
  relay_dies_midway(tcp_relay_setting());
}

}  // namespace
}  // namespace ty
