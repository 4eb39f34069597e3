#pragma once
// What every whole-system test sets up: the real API server on 127.0.0.1 with
// a certificate from the process's test CA, an operator account, and one
// client device's state, all in a private temporary folder; and the signaling
// road and channel handshake that bring a session's two ends to "ready".
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ty/session/client/client_state.hpp"
#include "ty/identity/data_protection.hpp"
#include "ty/identity/presence.hpp"
#include "ty/session/channel.hpp"
#include "ty/session/viewer/directory.hpp"
#include "ty/session/signal.hpp"
#include "ty/networking/http_client.hpp"
#include "ty/networking/tls_config.hpp"
#include "ty/session/api_client.hpp"
#include "ty/server/server.hpp"
#include "ty/testing/temp_dir.hpp"
#include "ty/testing/tls_test_ca.hpp"

namespace ty::e2e {

inline constexpr std::string_view kOperator = "op";

// One CA serves the whole process (and every --gtest_repeat). The variable
// names it to the programs the tests start, which find their CA that way.
inline testing::TestCertificateAuthority& process_ca() {
  static testing::TestCertificateAuthority authority;
  static const bool trusted = ::setenv("TY_TLS_CERT", authority.certificate_path().c_str(), 1) == 0;
  EXPECT_TRUE(trusted);
  return authority;
}

// The HTTP client of the tests' own requests, trusting the process's CA.
inline const networking::HttpAccess& process_http() {
  static const networking::HttpAccess access = networking::make_http_access(
      networking::build_tls_client_config({process_ca().certificate_path().string(), {}}));
  return access;
}

// The API at `base` through process_http().
inline ty::session::ApiClient api_of(std::string_view base) {
  return ty::session::ApiClient(std::string(base), process_http());
}

inline std::string text_of(const ty::session::Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

// A redeemed session: its id and each end's relay ticket.
struct OpenedSession {
  std::string session_id;
  std::optional<std::string> client_ticket;
  std::optional<std::string> viewer_ticket;
};

class ServerFixture : public ::testing::Test {
 protected:
  explicit ServerFixture(std::string operator_password = "parola")
      : operator_password_(std::move(operator_password)) {}

  // Adjusts the server's settings before it first starts.
  virtual void configure(server::ServerConfig&) {}

  void SetUp() override {
    const auto credentials =
        process_ca().issue_server_certificate({"localhost"}, {"127.0.0.1"}, "e2e-server");
    config_.port = 0;
    config_.cert_path = credentials.certificate_path;
    config_.key_path = credentials.private_key_path;
    config_.db_path = dir_.path() / "tessary.db";
    config_.scrypt_log2_n = 10;
    configure(config_);
    ASSERT_TRUE(server::add_operator(config_.db_path, std::string(kOperator), operator_password_,
                                     config_.scrypt_log2_n)
                    .has_value());
    ASSERT_NO_FATAL_FAILURE(start_server());

    protection_ = ty::identity::user_key_protection(dir_.path() / "keys" / "user.key");
    auto state = ty::session::ClientState::create(dir_.path() / "client" / "device-identity.json",
                                                  *protection_);
    ASSERT_TRUE(state.has_value()) << state.error().display();
    client_state_.emplace(std::move(*state));
  }

  // Starts the server; after the first start it listens on the same port again.
  void start_server() {
    server_ = std::make_unique<server::Server>(config_);
    auto port = server_->start();
    ASSERT_TRUE(port.has_value()) << port.error().message;
    config_.port = *port;
    base_ = "https://127.0.0.1:" + std::to_string(*port);
  }

  ty::identity::PresenceRecord proof() const { return ty::session::presence_proof(*client_state_); }
  const std::string& display_id() const { return client_state_->identity().display_id; }

  // The signaling road up to a redeemed session, the viewer's ephemeral key
  // travelling in its redeem request. Nothing when a step failed (and the
  // test has failed with it).
  std::optional<OpenedSession> open_session(const ty::session::EphemeralKey& viewer_key) {
    EXPECT_EQ(ty::session::register_presence(e2e::api_of(base_), proof()), "online");
    auto token =
        session::operator_login(e2e::api_of(base_), std::string(kOperator), operator_password_);
    EXPECT_TRUE(token.has_value());
    if (!token) return std::nullopt;
    auto created = ty::session::create_request(e2e::api_of(base_), display_id(), "Op", *token);
    EXPECT_TRUE(created.has_value());
    if (!created) return std::nullopt;
    auto inbox = ty::session::poll_inbox(e2e::api_of(base_), proof());
    EXPECT_TRUE(inbox.has_value() && inbox->has_value());
    auto decision =
        ty::session::new_decision_body(client_state_->identity(), created->request_id, "accept");
    EXPECT_TRUE(decision.has_value());
    if (!decision) return std::nullopt;
    ty::protocol::Permissions granted;
    granted.mouse = true;
    auto grant = ty::session::respond_decision(e2e::api_of(base_), *decision, granted);
    EXPECT_TRUE(grant.has_value() && grant->has_value());
    if (!grant || !*grant) return std::nullopt;
    auto poll =
        ty::session::poll_request(e2e::api_of(base_), created->request_id, created->claim_secret);
    EXPECT_TRUE(poll.has_value() && poll->session_token);
    if (!poll || !poll->session_token) return std::nullopt;
    auto redeemed = ty::session::redeem_session(e2e::api_of(base_), created->request_id,
                                                *poll->session_token, viewer_key.public_hex());
    EXPECT_TRUE(redeemed.has_value());
    if (!redeemed) return std::nullopt;
    return OpenedSession{(*grant)->session_id, (*grant)->relay_ticket, redeemed->relay_ticket};
  }

  // Both ends, each on a thread of its own, one step a pass until ready.
  void establish(ty::session::ChannelState& client, ty::session::ChannelState& viewer) {
    // Bounded by time rather than by a count of passes: on a loaded machine one
    // end can take seconds to post what the other is waiting for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto in_time = [deadline] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return std::chrono::steady_clock::now() < deadline;
    };
    std::thread client_loop([&] {
      while (!client.encrypted && in_time()) {
        std::optional<ty::session::HandshakeRequest> request;
        if (!client.handshake_posted) {
          auto built = ty::session::build_handshake_body(
              client.session_id, client.ephemeral.public_hex(), client_state_->identity(),
              core::unix_millis_u128());
          if (built) request = std::move(*built);
        }
        (void)ty::session::post_handshake(e2e::api_of(base_), client, std::move(request));
      }
    });
    std::thread viewer_loop([&] {
      while (!viewer.encrypted && in_time())
        (void)ty::session::establish_channel(e2e::api_of(base_), viewer, "viewer", "client");
    });
    client_loop.join();
    viewer_loop.join();
  }

  // The numbers of what one end stored on the server, as the server returns them.
  // `ticket` is either end's relay ticket.
  std::vector<std::uint64_t> stored_numbers(const std::string& session_id,
                                            std::string_view direction, std::string_view ticket) {
    auto answer = process_http().client->get(base_ + "/v1/sessions/" + session_id +
                                                 "/envelopes?direction=" + std::string(direction) +
                                                 "&after=0",
                                             ticket);
    EXPECT_TRUE(answer.has_value());
    std::vector<std::uint64_t> numbers;
    if (!answer) return numbers;
    auto list = ty::session::read_envelope_list(answer->body);
    EXPECT_TRUE(list.has_value());
    if (list)
      for (const auto& envelope : *list) numbers.push_back(envelope.seq);
    return numbers;
  }

  const std::string operator_password_;
  testing::TempDir dir_;
  server::ServerConfig config_;
  std::unique_ptr<server::Server> server_;
  std::string base_;
  std::unique_ptr<ty::identity::DataProtection> protection_;
  std::optional<ty::session::ClientState> client_state_;
};

}  // namespace ty::e2e
