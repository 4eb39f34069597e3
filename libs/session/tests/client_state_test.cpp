/*
 * Drives ClientState, which holds at most one connection request and moves between waiting,
 * incoming and accepted. The fixture tests feed it through on_inbox, accept, reject, disconnect
 * and the secure-session calls, then read the outcome from status(). A request has to arrive
 * through on_inbox before accept or reject can succeed, and disconnect needs an accepted one. The
 * session token fingerprint is compared across steps to separate transitions that rotate the token
 * from those that keep it. The last two tests cover creating a state from an identity file and
 * building a presence proof.
 */
#include "ty/session/client/client_state.hpp"

#include <gtest/gtest.h>

#include "ty/identity/data_protection.hpp"
#include "ty/testing/log_capture.hpp"
#include "ty/testing/temp_dir.hpp"

namespace ty::session {
namespace {

using ty::testing::LogCapture;
using ty::testing::TempDir;
using ty::testing::write_file;

// The two items differ in id, label and time, so a test can tell which one the state holds. The
// labels contain non-ASCII letters, so the JSON check further down also shows that they are
// written unescaped.
const InboxItem kItem{"0123456789abcdef0123456789abcdef", "Operatör", 1700000000000};
const InboxItem kOther{"fedcba9876543210fedcba9876543210", "Başka", 1700000000001};

// GoogleTest builds a new fixture object for each test, so no request, token or permission carries
// over from one test to the next.
class ClientStateTest : public ::testing::Test {
 protected:
  ClientState state{ty::identity::generate_identity()};

  // A failing ASSERT returns from this helper only, not from the test that called it; the test
  // then goes on with a state that is not accepted.
  void to_accepted() {
    ASSERT_TRUE(state.on_inbox(kItem));
    ASSERT_TRUE(state.accept().has_value());
  }
};

TEST_F(ClientStateTest, FreshStateIsWaiting) {
  const ClientStatus s = state.status();
  EXPECT_EQ(s.status, "waiting");
  EXPECT_FALSE(s.pending_request.has_value());
  EXPECT_FALSE(s.can_accept || s.can_reject || s.can_disconnect);
  EXPECT_TRUE(s.signaling_ready);
  EXPECT_FALSE(s.secure_session_id.has_value());
  EXPECT_EQ(s.secure_expires_unix_ms, 0);
  EXPECT_EQ(s.permissions, ty::protocol::Permissions{});
  EXPECT_EQ(s.identity_source, "created");
  // Eleven characters fit an id written like "123 456 789": nine digits and two spaces.
  EXPECT_EQ(s.display_id.size(), 11u);
  EXPECT_EQ(s.session_token_fingerprint.size(), 16u);

  // The whole text is compared, which fixes the key order and requires absent optionals to appear
  // as null instead of being left out. The generated identity values are spliced in from s because
  // they differ on every run.
  EXPECT_EQ(client_status_to_json(s).dump(),
            "{\"displayId\":\"" + s.display_id + "\",\"publicKeyHex\":\"" + s.public_key_hex +
                "\",\"fingerprint\":\"" + s.fingerprint +
                "\",\"identitySource\":\"created\","
                "\"sessionTokenFingerprint\":\"" +
                s.session_token_fingerprint +
                "\",\"status\":\"waiting\",\"pendingRequest\":null,\"canAccept\":false,"
                "\"canReject\":false,"
                "\"canDisconnect\":false,\"signalingReady\":true,\"remoteDesktopReady\":false,"
                "\"secureSessionId\":null,\"secureExpiresUnixMs\":0,\"channelEncrypted\":false,"
                "\"screenSharing\":false,\"permissions\":{\"screen\":false,\"mouse\":false,"
                "\"keyboard\":false,"
                "\"files\":false,\"clipboard\":false,\"chat\":false,\"admin\":false}}");
}

TEST_F(ClientStateTest, InboxDrivesWaitingAndIncoming) {
  // on_inbox returns whether it changed anything. Here an empty inbox while waiting gives false,
  // the first item gives true, and the second gives false because a request is already held.
  EXPECT_FALSE(state.on_inbox(std::nullopt));
  EXPECT_TRUE(state.on_inbox(kItem));
  // A second item never replaces the waiting request.
  EXPECT_FALSE(state.on_inbox(kOther));
  ClientStatus s = state.status();
  EXPECT_EQ(s.status, "incoming");
  EXPECT_TRUE(s.can_accept && s.can_reject && !s.can_disconnect);
  // PendingRequest takes the creation time first, whereas InboxItem has it last. The closing false
  // is the value shown as testOnly in the JSON below.
  EXPECT_EQ(s.pending_request,
            (PendingRequest{kItem.created_unix_ms, kItem.request_id, kItem.viewer_label, false}));
  EXPECT_EQ(client_status_to_json(s)["pendingRequest"].dump(),
            "{\"requestId\":\"0123456789abcdef0123456789abcdef\",\"viewerLabel\":\"Operatör\","
            "\"createdUnixMs\":1700000000000,\"testOnly\":false}");
  // An empty inbox withdraws it.
  EXPECT_TRUE(state.on_inbox(std::nullopt));
  EXPECT_EQ(state.status().status, "waiting");
}

// request_for yields the held request's id only when the verb fits the current state, so a verb
// that comes too early or too late gets no id.
TEST_F(ClientStateTest, RequestForMatchesVerbAndState) {
  EXPECT_FALSE(state.request_for("accept"));
  state.on_inbox(kItem);
  EXPECT_EQ(state.request_for("accept"), kItem.request_id);
  EXPECT_EQ(state.request_for("reject"), kItem.request_id);
  EXPECT_FALSE(state.request_for("disconnect"));
  // Verbs are compared with their letter case, so a capitalised one matches nothing even though a
  // request is pending.
  EXPECT_FALSE(state.request_for("Accept"));
  ASSERT_TRUE(state.accept().has_value());
  EXPECT_FALSE(state.request_for("accept"));
  // Accepting keeps the request's id, since disconnect still has to name it.
  EXPECT_EQ(state.request_for("disconnect"), kItem.request_id);
}

TEST_F(ClientStateTest, DecisionsAndTheirErrors) {
  // Has to exist before the first decision, because the security log read at the end must contain
  // the lines of all the steps between.
  LogCapture logs;
  EXPECT_EQ(state.accept().error().kind(), ty::identity::AuthErrorKind::NoPendingRequest);
  EXPECT_EQ(state.reject().error().kind(), ty::identity::AuthErrorKind::NoPendingRequest);
  EXPECT_EQ(state.disconnect().error().kind(), ty::identity::AuthErrorKind::NoAcceptedSession);

  state.on_inbox(kItem);
  // The reference for the rest of the test: reject and accept must leave this fingerprint as it
  // is, and disconnect must change it.
  const std::string token = state.status().session_token_fingerprint;
  auto rejected = state.reject();
  ASSERT_TRUE(rejected.has_value());
  EXPECT_EQ(rejected->status, "waiting");
  EXPECT_EQ(rejected->session_token_fingerprint, token);

  // The same item is taken again after its rejection, so a rejected id is not blocked.
  state.on_inbox(kItem);
  auto accepted = state.accept();
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->status, "accepted");
  EXPECT_TRUE(accepted->can_disconnect && !accepted->can_accept);
  EXPECT_EQ(accepted->session_token_fingerprint, token);
  // A repeated accept reports that nothing is pending and leaves the accepted state as it was.
  EXPECT_EQ(state.accept().error().kind(), ty::identity::AuthErrorKind::NoPendingRequest);
  EXPECT_EQ(state.status().status, "accepted");
  // In Accepted an empty inbox changes nothing and the request is still shown.
  EXPECT_FALSE(state.on_inbox(std::nullopt));
  EXPECT_EQ(state.status().pending_request->request_id, kItem.request_id);

  // Gives disconnect a session id and permissions to clear; without them the two checks on those
  // fields would pass trivially.
  state.set_secure_session("s-1", 100, ty::protocol::Permissions{true, true});
  auto disconnected = state.disconnect();
  ASSERT_TRUE(disconnected.has_value());
  EXPECT_EQ(disconnected->status, "waiting");
  EXPECT_NE(disconnected->session_token_fingerprint, token);
  EXPECT_FALSE(disconnected->secure_session_id.has_value());
  EXPECT_EQ(disconnected->permissions, ty::protocol::Permissions{});

  const std::string security = logs.security();
  EXPECT_NE(security.find("connection request rejected"), std::string::npos);
  EXPECT_NE(security.find(
                "connection request accepted; granted permissions apply after encrypted channel"),
            std::string::npos);
  EXPECT_NE(security.find("session disconnected; session token rotated"), std::string::npos);
  // The log names the fingerprint of the new token, not the one that was replaced.
  EXPECT_NE(security.find(disconnected->session_token_fingerprint), std::string::npos);
}

// With true as first argument, end_secure_session ends the session only once its expiry has
// passed; with false it ends it at once. For an expiry of 1000, time 1000 still keeps the session
// and 1001 ends it.
TEST_F(ClientStateTest, SecureSessionEndsByExpiryOrAtOnce) {
  to_accepted();
  const std::string token = state.status().session_token_fingerprint;
  state.set_secure_session("s-1", 1000, ty::protocol::Permissions{true, true});
  // Set after set_secure_session, because that call resets the channel flag.
  state.channel_encrypted = true;
  state.remote_desktop_ready = true;
  ClientStatus s = state.status();
  EXPECT_TRUE(s.remote_desktop_ready && s.screen_sharing && s.channel_encrypted);
  EXPECT_EQ(s.secure_session_id, "s-1");
  EXPECT_EQ(s.secure_expires_unix_ms, 1000);

  EXPECT_FALSE(state.end_secure_session(true, 1000));
  EXPECT_EQ(state.secure_session_id(), "s-1");
  EXPECT_TRUE(state.end_secure_session(true, 1001));
  s = state.status();
  EXPECT_EQ(s.status, "waiting");
  EXPECT_FALSE(s.remote_desktop_ready || s.screen_sharing || s.channel_encrypted);
  EXPECT_EQ(s.permissions, ty::protocol::Permissions{});
  EXPECT_NE(s.session_token_fingerprint, token);
  // The session is already gone, so even the unconditional form reports that it ended nothing.
  EXPECT_FALSE(state.end_secure_session(false, 0));

  // Outside Accepted the session is dropped but the token is kept.
  state.set_secure_session("s-2", 5000, {});
  // Read afresh, since the expiry above has already rotated the token and the first fingerprint no
  // longer applies.
  const std::string kept = state.status().session_token_fingerprint;
  EXPECT_TRUE(state.end_secure_session(false, 0));
  EXPECT_EQ(state.status().session_token_fingerprint, kept);
}

TEST_F(ClientStateTest, PermissionsAreReportedWithoutASession) {
  state.permissions.files = true;
  const ClientStatus s = state.status();
  EXPECT_FALSE(s.secure_session_id.has_value());
  EXPECT_TRUE(s.permissions.files);
  // A new session clears the progress flags and stores what was granted.
  state.channel_encrypted = true;
  state.set_secure_session("s", 1, ty::protocol::Permissions{true, false, true});
  EXPECT_FALSE(state.channel_encrypted);
  EXPECT_EQ(state.status().permissions, (ty::protocol::Permissions{true, false, true}));
}

TEST(ClientStateCreate, PassesIdentityErrorsOn) {
  TempDir dir;
  auto protection = ty::identity::user_key_protection(dir.path() / "k");
  // An empty object parses as JSON but holds no identity. Creation must report it as corrupt and
  // must not put a new identity in its place.
  write_file(dir.path() / "device-identity.json", "{}");
  auto state = ClientState::create(dir.path() / "device-identity.json", *protection);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().kind(), ty::identity::AuthErrorKind::IdentityCorrupt);
  // Here neither the file nor its folder exists, and that case does produce a new identity.
  auto fresh = ClientState::create(dir.path() / "new" / "device-identity.json", *protection);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->status().identity_source, "created");
}

TEST(Presence, ProofUsesTheStateIdentityAndThisPlatform) {
  ClientState state(ty::identity::generate_identity());
  const ty::identity::PresenceRecord record = presence_proof(state);
  EXPECT_EQ(record.display_id, state.identity().display_id);
  EXPECT_EQ(record.os_name, "linux");
  // The lower bound also catches a wrong unit: a present-day time in seconds has ten digits and
  // would fall far below it.
  EXPECT_GT(record.timestamp_unix_ms, core::u128{1600000000000});
}

}  // namespace
}  // namespace ty::session
