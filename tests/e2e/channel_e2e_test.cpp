// The end-to-end channel through the real API server: a client end and a
// viewer end on two threads run the handshake to "ready" and exchange sealed
// messages over the server's envelope store, also across a server restart.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <thread>

#include "ty/authentication/client_state.hpp"
#include "ty/authentication/data_protection.hpp"
#include "ty/authentication/presence.hpp"
#include "ty/desktop/channel.hpp"
#include "ty/desktop/directory.hpp"
#include "ty/desktop/signal.hpp"
#include "ty/networking/http_client.hpp"
#include "ty/server/server.hpp"
#include "ty/testing/temp_dir.hpp"
#include "ty/testing/tls_test_ca.hpp"

namespace ty {
namespace {

using desktop::Bytes;
using desktop::ChannelState;
using ty::testing::TempDir;

std::string text_of(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

class Channel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new testing::TestCertificateAuthority();
    ::setenv("TY_TLS_CERT", ca_->certificate_path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }

  void SetUp() override {
    const auto credentials =
        ca_->issue_server_certificate({"localhost"}, {"127.0.0.1"}, "e2e-channel");
    config_.port = 0;
    config_.cert_path = credentials.certificate_path;
    config_.key_path = credentials.private_key_path;
    config_.db_path = dir_.path() / "tessary.db";
    config_.scrypt_log2_n = 10;
    // Both ends poll as fast as the server answers.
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

  // The signaling road up to a redeemed session: the viewer's ephemeral key
  // travels in its redeem request.
  std::string open_session(const desktop::EphemeralKey& viewer_key) {
    auto proof = [&] { return authentication::presence_proof(*client_state_); };
    EXPECT_EQ(desktop::register_presence(base_, proof()), "online");
    auto token = desktop::operator_login(base_, "op", "parola");
    auto created =
        desktop::create_request(base_, client_state_->identity().display_id, "Op", *token);
    EXPECT_TRUE(created.has_value());
    auto inbox = desktop::poll_inbox(base_, proof());
    EXPECT_TRUE(inbox.has_value() && inbox->has_value());
    auto decision =
        desktop::new_decision_body(client_state_->identity(), created->request_id, "accept");
    desktop::Permissions granted;
    granted.mouse = true;
    auto grant = desktop::respond_decision(base_, *decision, granted);
    EXPECT_TRUE(grant.has_value() && grant->has_value());
    auto poll = desktop::poll_request(base_, created->request_id, created->claim_secret);
    EXPECT_TRUE(poll.has_value() && poll->session_token);
    auto redeemed = desktop::redeem_session(base_, created->request_id, *poll->session_token,
                                            viewer_key.public_hex());
    EXPECT_TRUE(redeemed.has_value());
    return (*grant)->session_id;
  }

  // Both ends, each on a thread of its own, one step a pass until ready.
  void establish(ChannelState& client, ChannelState& viewer) {
    std::thread client_loop([&] {
      for (int pass = 0; pass < 1000 && !client.encrypted; ++pass) {
        std::optional<desktop::HandshakeRequest> request;
        if (!client.handshake_posted) {
          auto built =
              desktop::build_handshake_body(client.session_id, client.ephemeral.public_hex(),
                                            client_state_->identity(), core::unix_millis_u128());
          if (built) request = std::move(*built);
        }
        desktop::post_handshake(base_, client, std::move(request));
      }
    });
    std::thread viewer_loop([&] {
      for (int pass = 0; pass < 1000 && !viewer.encrypted; ++pass)
        desktop::establish_channel(base_, viewer, "viewer", "client");
    });
    client_loop.join();
    viewer_loop.join();
  }

  // A session opened through signaling, with both ends' channels established.
  std::pair<ChannelState, ChannelState> ready_channel() {
    auto viewer_key = desktop::generate_ephemeral_key();
    const std::string session_id = open_session(viewer_key);
    ChannelState client = desktop::new_client_channel(session_id, desktop::RelayLink{});
    ChannelState viewer =
        desktop::new_viewer_channel(session_id, std::move(viewer_key), desktop::RelayLink{});
    establish(client, viewer);
    return {std::move(client), std::move(viewer)};
  }

  // Polls until `count` messages have come or the passes run out.
  std::vector<std::string> receive(ChannelState& state, std::string_view peer, std::size_t count) {
    std::vector<std::string> got;
    for (int pass = 0; pass < 500 && got.size() < count; ++pass)
      for (auto& m : desktop::poll_channel_messages(base_, state, peer)) got.push_back(text_of(m));
    return got;
  }

  // The numbers of what one end stored on the server, as the server returns them.
  std::vector<std::uint64_t> stored_numbers(const std::string& session_id,
                                            std::string_view direction) {
    auto answer = networking::shared_http_agent()->get(
        base_ + "/v1/sessions/" + session_id + "/envelopes?direction=" + std::string(direction) +
        "&after=0");
    EXPECT_TRUE(answer.has_value());
    std::vector<std::uint64_t> numbers;
    if (!answer) return numbers;
    auto list = desktop::read_envelope_list(answer->body);
    EXPECT_TRUE(list.has_value());
    if (list)
      for (const auto& e : *list) numbers.push_back(e.seq);
    return numbers;
  }

  static testing::TestCertificateAuthority* ca_;
  TempDir dir_;
  server::ServerConfig config_;
  std::unique_ptr<server::Server> server_;
  std::string base_;
  std::unique_ptr<authentication::DataProtection> protection_;
  std::optional<authentication::ClientState> client_state_;
};

testing::TestCertificateAuthority* Channel::ca_ = nullptr;

TEST_F(Channel, BothEndsReachReadyAndExchangeMessagesBothWays) {
  auto [client, viewer] = ready_channel();
  ASSERT_TRUE(client.encrypted);
  ASSERT_TRUE(viewer.encrypted);
  const std::string session_id = client.session_id;

  desktop::Permissions granted;
  granted.mouse = true;
  EXPECT_TRUE(desktop::send_permissions(base_, client, granted));
  EXPECT_TRUE(
      desktop::send_channel_message(base_, client, "client", desktop::text_bytes("RCH1 merhaba")));
  EXPECT_TRUE(
      desktop::send_channel_message(base_, viewer, "viewer", desktop::text_bytes("RCH1 selam")));

  auto at_viewer = receive(viewer, "client", 2);
  ASSERT_EQ(at_viewer.size(), 2u);
  EXPECT_EQ(at_viewer[0].substr(0, 4), "TYP1");
  EXPECT_EQ(at_viewer[1], "RCH1 merhaba");
  EXPECT_EQ(receive(client, "viewer", 1), std::vector<std::string>{"RCH1 selam"});

  // The confirmation went as number 1; messages count from 2.
  EXPECT_EQ(stored_numbers(session_id, "client"), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(stored_numbers(session_id, "viewer"), (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(Channel, RestartingTheServerBetweenTwoMessagesLosesNothing) {
  auto [client, viewer] = ready_channel();
  ASSERT_TRUE(viewer.encrypted);

  EXPECT_TRUE(desktop::send_channel_message(base_, client, "client", desktop::text_bytes("önce")));
  server_->stop();
  server_.reset();
  start_server();
  EXPECT_TRUE(desktop::send_channel_message(base_, client, "client", desktop::text_bytes("sonra")));
  EXPECT_TRUE(desktop::send_channel_message(base_, viewer, "viewer", desktop::text_bytes("yanıt")));

  EXPECT_EQ(receive(viewer, "client", 2), (std::vector<std::string>{"önce", "sonra"}));
  EXPECT_EQ(receive(client, "viewer", 1), std::vector<std::string>{"yanıt"});
}

}  // namespace
}  // namespace ty
