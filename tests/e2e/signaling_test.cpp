// The signaling road of one session against the real API server: presence and
// lookup, operator login, a connection request through the client's inbox, the
// signed acceptance, redemption by the viewer and the disconnect.
#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "ty/protocol/display_id.hpp"

namespace ty {
namespace {

using ty::session::ClientState;
using ty::session::SignalError;

// Every test gets its own server, operator and device from the base fixture, so failed logins and
// open requests do not carry over to the next test. One thread plays both viewer and client,
// calling each end's requests in the order a real session would.
class Signaling : public e2e::ServerFixture {
 protected:
  // The non-ASCII letter makes each login here carry UTF-8 from the stored password to the check.
  Signaling() : e2e::ServerFixture("doğru-parola") {}

  // The base SetUp calls this before it builds the server, so the limit is in force from the first
  // start. Three failures keep the lockout test short.
  void configure(server::ServerConfig& config) override { config.login_failures_before_wait = 3; }

  void SetUp() override {
    // A fatal failure inside the base SetUp only returns from that function; the wrapper stops
    // this one too, before it goes on with a half-built fixture.
    ASSERT_NO_FATAL_FAILURE(e2e::ServerFixture::SetUp());
    // The client takes the server address with a trailing slash as well.
    base_ += "/";
  }
};

TEST_F(Signaling, PresenceMakesTheDeviceOnline) {
  // SetUp created the identity only on the client's side, so the server cannot know the ID before
  // the first presence.
  EXPECT_EQ(ty::session::lookup_device(e2e::api_of(base_), display_id()),
            ty::session::LookupOutcome::NotFound);
  EXPECT_EQ(ty::session::register_presence(e2e::api_of(base_), proof()), "online");
  // The ID goes in as format_display_id writes it, not in the bare form that was registered, so
  // the match has to survive the formatting.
  EXPECT_EQ(
      ty::session::lookup_device(e2e::api_of(base_), ty::protocol::format_display_id(display_id())),
      ty::session::LookupOutcome::Online);
}

TEST_F(Signaling, BadPasswordsEndInRateLimiting) {
  EXPECT_EQ(session::operator_login(e2e::api_of(base_), "op", "yanlış").error(),
            SignalError::BadCredentials);
  std::optional<SignalError> last;
  // An empty `last` differs from RateLimited, so the loop starts. It ends at the first RateLimited
  // and does not pin which attempt brings it: one failure is already spent above, and six more are
  // ample for a limit of three.
  for (int attempt = 0; attempt < 6 && last != SignalError::RateLimited; ++attempt) {
    last = session::operator_login(e2e::api_of(base_), "op", "yanlış").error();
    // Until the lock sets in, the answer must still be BadCredentials; a different error, such as
    // a failed connection, fails here instead of being retried.
    if (last != SignalError::RateLimited) {
      EXPECT_EQ(last, SignalError::BadCredentials);
    }
  }
  EXPECT_EQ(last, SignalError::RateLimited);
  // Locked even for the right password now.
  EXPECT_EQ(session::operator_login(e2e::api_of(base_), "op", "doğru-parola").error(),
            SignalError::RateLimited);
}

TEST_F(Signaling, OneSessionFromRequestToDisconnect) {
  ASSERT_EQ(ty::session::register_presence(e2e::api_of(base_), proof()), "online");

  // Viewer: log in and ask for the device.
  auto token = session::operator_login(e2e::api_of(base_), "op", "doğru-parola");
  ASSERT_TRUE(token.has_value()) << ty::session::signal_error_name(token.error());
  // The label has a non-ASCII letter and must come back unchanged from the client's inbox below.
  auto created =
      ty::session::create_request(e2e::api_of(base_), display_id(), "Operatör Ayşe", *token);
  ASSERT_TRUE(created.has_value()) << ty::session::signal_error_name(created.error());
  auto poll =
      ty::session::poll_request(e2e::api_of(base_), created->request_id, created->claim_secret);
  ASSERT_TRUE(poll.has_value());
  EXPECT_EQ(poll->status, "pending");
  EXPECT_FALSE(poll->session_token);

  // Client: the request appears in the inbox.
  auto inbox = ty::session::poll_inbox(e2e::api_of(base_), proof());
  ASSERT_TRUE(inbox.has_value()) << ty::session::signal_error_name(inbox.error());
  ASSERT_TRUE(inbox->has_value());
  EXPECT_EQ((*inbox)->request_id, created->request_id);
  EXPECT_EQ((*inbox)->viewer_label, "Operatör Ayşe");
  // The local client state does not follow the server by itself: on_inbox, accept,
  // set_secure_session and disconnect are called by hand, each after the server's matching answer.
  EXPECT_TRUE(client_state_->on_inbox(*inbox));
  EXPECT_EQ(client_state_->status().status, "incoming");

  // Client: accept with mouse and chat; the server records screen as well.
  const auto request_id = client_state_->request_for("accept");
  ASSERT_TRUE(request_id);
  auto decision = ty::session::new_decision_body(client_state_->identity(), *request_id, "accept");
  ASSERT_TRUE(decision.has_value());
  ty::protocol::Permissions granted;
  granted.mouse = true;
  granted.chat = true;
  auto grant = ty::session::respond_decision(e2e::api_of(base_), *decision, granted);
  // Two layers: the outer one holds a failed call, the inner one is empty when the answer grants
  // no session, as for the disconnect below.
  ASSERT_TRUE(grant.has_value()) << ty::session::signal_error_name(grant.error());
  ASSERT_TRUE(grant->has_value());
  const ty::session::SessionGrant& session = **grant;
  EXPECT_TRUE(ty::session::is_valid_request_id(session.session_id));
  EXPECT_TRUE(session.relay_ticket.has_value());
  // Three flags are true: the two granted above and screen.
  ty::protocol::Permissions expected{true, true, false, false, false, true, false};
  EXPECT_EQ(session.permissions, expected);
  ASSERT_TRUE(client_state_->accept().has_value());
  client_state_->set_secure_session(session.session_id, session.expires_unix_ms,
                                    session.permissions);

  // Viewer: the poll brings the single-use token, which redeems the session.
  poll = ty::session::poll_request(e2e::api_of(base_), created->request_id, created->claim_secret);
  ASSERT_TRUE(poll.has_value());
  EXPECT_EQ(poll->status, "accepted");
  ASSERT_TRUE(poll->session_token);
  // No handshake follows in this test, so 32 random bytes in hex can stand where the viewer's
  // public key goes.
  const std::string viewer_key = core::encode_hex(ty::crypto::random_key32());
  auto redeemed = ty::session::redeem_session(e2e::api_of(base_), created->request_id,
                                              *poll->session_token, viewer_key);
  ASSERT_TRUE(redeemed.has_value()) << ty::session::signal_error_name(redeemed.error());
  EXPECT_EQ(redeemed->session_id, session.session_id);
  EXPECT_EQ(redeemed->permissions, expected);
  EXPECT_TRUE(redeemed->relay_ticket.has_value());
  EXPECT_NE(redeemed->relay_ticket, session.relay_ticket);
  EXPECT_EQ(ty::session::fetch_session_open(e2e::api_of(base_), session.session_id), true);

  // Token and key are the same as in the redemption that just succeeded, so only the token's
  // earlier use can explain the refusal.
  EXPECT_EQ(ty::session::redeem_session(e2e::api_of(base_), created->request_id,
                                        *poll->session_token, viewer_key)
                .error(),
            SignalError::Expired);

  // Client: disconnect; the session is closed and the client waits again.
  const auto accepted_id = client_state_->request_for("disconnect");
  ASSERT_EQ(accepted_id, created->request_id);
  auto disconnect =
      ty::session::new_decision_body(client_state_->identity(), *accepted_id, "disconnect");
  ASSERT_TRUE(disconnect.has_value());
  // A disconnect grants nothing, hence no permissions go out and no grant comes back.
  auto answer = ty::session::respond_decision(e2e::api_of(base_), *disconnect, std::nullopt);
  ASSERT_TRUE(answer.has_value()) << ty::session::signal_error_name(answer.error());
  EXPECT_FALSE(answer->has_value());
  auto status = client_state_->disconnect();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->status, "waiting");
  EXPECT_EQ(ty::session::fetch_session_open(e2e::api_of(base_), session.session_id), false);
  // The request outlives its session: the same claim secret still reads its final status.
  poll = ty::session::poll_request(e2e::api_of(base_), created->request_id, created->claim_secret);
  ASSERT_TRUE(poll.has_value());
  EXPECT_EQ(poll->status, "disconnected");
  inbox = ty::session::poll_inbox(e2e::api_of(base_), proof());
  ASSERT_TRUE(inbox.has_value());
  EXPECT_FALSE(inbox->has_value());
  // The client has already closed the session, yet the viewer's own ending of it must still
  // succeed, since either end may be the later one.
  EXPECT_TRUE(
      ty::session::end_session(e2e::api_of(base_), session.session_id, *redeemed->relay_ticket)
          .has_value());
}

TEST_F(Signaling, AClaimlessPollGetsNoToken) {
  auto token = session::operator_login(e2e::api_of(base_), "op", "doğru-parola");
  ASSERT_TRUE(token.has_value());
  ASSERT_EQ(ty::session::register_presence(e2e::api_of(base_), proof()), "online");
  auto created = ty::session::create_request(e2e::api_of(base_), display_id(), "Op", *token);
  ASSERT_TRUE(created.has_value());
  // The request exists and is pending, so the refusal is due to the empty claim secret alone.
  EXPECT_EQ(ty::session::poll_request(e2e::api_of(base_), created->request_id, "").error(),
            SignalError::Forbidden);
  // The first request is still undecided, which makes the device busy even for the operator who
  // sent it.
  EXPECT_EQ(ty::session::create_request(e2e::api_of(base_), display_id(), "Op", *token).error(),
            SignalError::Busy);
}

}  // namespace
}  // namespace ty
