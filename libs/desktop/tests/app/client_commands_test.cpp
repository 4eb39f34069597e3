// The client's connection commands against a scripted server: what is sent,
// what the switches and the stored grant become, and what stays when the
// server fails or answers beyond what the person chose.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/app_fixture.hpp"
#include "support/fake_client_server.hpp"
#include "ty/desktop/app/client_session.hpp"
#include "ty/desktop/app/perf_snapshot.hpp"

namespace ty::desktop::app {
namespace {

using protocol::Permissions;
using testing::AppFixture;
using testing::FakeClientServer;

// Runs the client's connection commands with a fake server in place of the real one. A test
// usually puts a request in with `incoming()`, scripts the server's answer with `grant()`, and
// then runs a command through `call()`. It compares what the server received, the live switches
// and the stored grant. The rule behind most of the expected sets is that a permission applies
// when it was both asked for and granted.
constexpr std::string_view kRequestId = "0f6d1c2e-8b1a-4f6e-9c3d-2a7b5e4f1d0a";
constexpr std::string_view kSessionId = "5e2a9c1d-7f3b-4e8a-b6c5-1d0e9f8a7b6c";

// Letter order does not matter and an unknown letter is skipped silently, so a typo gives a
// smaller set rather than an error.
Permissions perms(std::string_view letters) {
  // s m k f c h a: screen mouse keyboard files clipboard cHat admin
  Permissions p;
  for (char c : letters) {
    switch (c) {
      case 's':
        p.screen = true;
        break;
      case 'm':
        p.mouse = true;
        break;
      case 'k':
        p.keyboard = true;
        break;
      case 'f':
        p.files = true;
        break;
      case 'c':
        p.clipboard = true;
        break;
      case 'h':
        p.chat = true;
        break;
      case 'a':
        p.admin = true;
        break;
    }
  }
  return p;
}

// Unset permissions are written as false instead of being left out, because the reader refuses an
// object that lacks a required key.
std::string perms_json(const Permissions& p) {
  nlohmann::json out;
  for (const auto& field : protocol::kPermissionFields)
    out[std::string(field.name)] = p.*field.member;
  return out.dump();
}

class ClientCommandsTest : public ::testing::Test {
 protected:
  // `server_` is declared after `fixture_` and so does not exist until the constructor body, where
  // it is installed before a test can run a command.
  ClientCommandsTest() : fixture_(AppRole::Client, config()) { state().road.server = server_; }
  static core::AppConfig config() {
    core::AppConfig c;
    // The `.invalid` ending is reserved and does not resolve, so a request that bypassed the fake
    // could not reach a real host.
    c.network.api_url = "https://api.invalid";
    return c;
  }
  AppState& state() { return fixture_.state(); }

  // The guard is released on return, before a test runs a command that needs the same lock.
  void incoming() {
    auto client = lock_client_state(state());
    (*client)->on_inbox(session::InboxItem{std::string(kRequestId), "Op", 1});
  }
  // This only scripts the fake's answer; nothing changes in the client until `accept_connection`
  // runs. The expiry lies centuries ahead, so the grant cannot run out during a test.
  void grant(const Permissions& p, std::optional<std::string> ticket = "ticket") {
    session::SessionGrant g;
    g.session_id = std::string(kSessionId);
    g.expires_unix_ms = 9'000'000'000'000;
    g.relay_ticket = std::move(ticket);
    g.permissions = p;
    server_->decision_answer = std::optional(g);
  }
  // Admin has no switch and stays false here, so an expected set that contains `a` could not
  // match.
  Permissions switches() {
    Permissions p;
    p.screen = state().road.screen_enabled->load();
    p.mouse = state().mouse_enabled->load();
    p.keyboard = state().keyboard_enabled->load();
    p.files = state().files_enabled->load();
    p.clipboard = state().clipboard_enabled->load();
    p.chat = state().chat_enabled->load();
    return p;
  }
  // Returns a copy taken under the lock, so the comparison needs no lock.
  Permissions stored_grant() {
    auto client = lock_client_state(state());
    return (*client)->permissions;
  }
  std::string status_text() {
    auto client = lock_client_state(state());
    return (*client)->status().status;
  }
  webview::Reply call(const std::string& command, std::string_view args = "{}") {
    return fixture_.call(command, args).reply;
  }

  AppFixture fixture_;
  std::shared_ptr<FakeClientServer> server_ = std::make_shared<FakeClientServer>();
};

TEST_F(ClientCommandsTest, AcceptSendsTheTickedSetAndAppliesOnlyWhatBothSidesGrant) {
  struct Case {
    const char* ticked;    // the boxes ticked; null: no permissions given
    const char* sent;      // the set the server receives
    const char* answered;  // the server's grant
    const char* applied;   // switches and stored grant (admin has no switch)
  };
  // Giving no permissions means screen alone. Ticking something else adds screen, so `h` is sent
  // as `sh`, but ticking nothing sends nothing and the connection is still accepted. With `mk`
  // ticked, `smk` is sent, the server grants `sm`, and `sm` applies.
  const Case cases[] = {
      {nullptr, "s", "s", "s"},
      {"h", "sh", "sh", "sh"},
      {"m", "sm", "sm", "sm"},
      {"", "", "", ""},
      {"mk", "smk", "sm", "sm"},
      // A server that grants more than was asked widens nothing.
      {"h", "sh", "smkfcha", "sh"},
      {"", "", "smkfcha", ""},
  };
  for (const auto& c : cases) {
    // A null `ticked` leaves the key out, while an empty one sends an object with the permissions
    // set to false. The first two meanings in the table depend on that difference.
    const std::string args =
        c.ticked ? "{\"permissions\":" + perms_json(perms(c.ticked)) + "}" : std::string("{}");
    SCOPED_TRACE(args);
    incoming();
    grant(perms(c.answered));
    auto reply = call("accept_connection", args);
    ASSERT_TRUE(reply.ok) << reply.error;
    // Calling `back()` on an empty vector is undefined, so this must stop the test first. The
    // decision is read before the disconnect further down, which keeps the accept as the last one
    // recorded.
    ASSERT_FALSE(server_->decisions.empty());
    EXPECT_EQ(server_->decisions.back().permissions, perms(c.sent));
    Permissions expected = perms(c.applied);
    Permissions seen = switches();
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(stored_grant(), expected);
    EXPECT_EQ(nlohmann::json::parse(reply.result_json)["status"], "accepted");
    // Ends the session so that the next row starts from waiting with its switches off.
    ASSERT_TRUE(call("disconnect_connection").ok);
  }
}

TEST_F(ClientCommandsTest, DecisionsWithoutAFittingRequestSendNothingAndCleanNothing) {
  // Serves as a marker: if a refused command ran the session clean-up, this switch would be off at
  // the end.
  state().chat_enabled->store(true);
  auto accept = call("accept_connection");
  EXPECT_EQ(accept.error, "Bekleyen bağlantı isteği yok.");
  auto refuse = call("reject_connection");
  EXPECT_EQ(refuse.error, "Bekleyen bağlantı isteği yok.");
  auto leave = call("disconnect_connection");
  EXPECT_EQ(leave.error, "Kabul edilmiş bir oturum yok.");
  auto change =
      call("update_connection_permissions", "{\"permissions\":" + perms_json(perms("h")) + "}");
  EXPECT_EQ(change.error, "Açık oturum yok.");
  EXPECT_TRUE(server_->decisions.empty());
  EXPECT_TRUE(server_->permission_updates.empty());
  EXPECT_TRUE(state().chat_enabled->load());
}

TEST_F(ClientCommandsTest, ServerFailuresLeaveTheRequestAsItWas) {
  incoming();
  // A failed accept keeps the request pending, so the person can answer it again. The reject below
  // relies on that same request.
  server_->decision_answer = std::unexpected(session::SignalError::Expired);
  EXPECT_EQ(call("accept_connection").error, "Oturumun süresi doldu.");
  EXPECT_EQ(status_text(), "incoming");

  server_->other_decision_error = session::SignalError::Unreachable;
  EXPECT_EQ(call("reject_connection").error, "Sunucuya ulaşılamadı.");
  EXPECT_EQ(status_text(), "incoming");

  // With the error removed, the same reject succeeds and the state returns to waiting, so the
  // earlier failure left nothing behind.
  server_->other_decision_error.reset();
  ASSERT_TRUE(call("reject_connection").ok);
  EXPECT_EQ(status_text(), "waiting");
}

TEST_F(ClientCommandsTest, AcceptAnswerWithoutAUsableSessionIsWithdrawn) {
  incoming();
  session::SessionGrant bad;
  // A path-like text where the other tests use a UUID. The server did say yes, so the client must
  // not merely ignore the answer.
  bad.session_id = "../devices/lookup";
  server_->decision_answer = std::optional(bad);
  EXPECT_EQ(call("accept_connection").error, "Sunucuya ulaşılamadı.");
  EXPECT_EQ(status_text(), "incoming");
  // The second message takes the accept back, so the server does not keep a session that this
  // client never opened.
  EXPECT_EQ(server_->verbs(), (std::vector<std::string>{"accept", "disconnect"}));
  EXPECT_FALSE(state().road.screen_enabled->load());
}

TEST_F(ClientCommandsTest, TurningAPermissionOffStopsItBeforeTheServerAnswers) {
  incoming();
  grant(perms("smkh"));
  ASSERT_TRUE(call("accept_connection", "{\"permissions\":" + perms_json(perms("mkh")) + "}").ok);
  ASSERT_TRUE(state().mouse_enabled->load());

  // Mouse off, files on: the mouse stops while the request is out; files wait.
  std::optional<Permissions> during;
  // The hook runs while the permission request is out, so `during` captures the switches between
  // the local turn-off and the answer.
  server_->on_permissions = [&] { during = switches(); };
  server_->permissions_answer = perms("skfh");
  auto reply =
      call("update_connection_permissions", "{\"permissions\":" + perms_json(perms("kfh")) + "}");
  ASSERT_TRUE(reply.ok) << reply.error;
  ASSERT_TRUE(during);
  // The open set `smkh` cut down to the asked `skfh` leaves `skh`. Files join only with the
  // answer, which gives `skfh`.
  EXPECT_EQ(*during, perms("skh"));
  EXPECT_EQ(switches(), perms("skfh"));
  EXPECT_EQ(stored_grant(), perms("skfh"));

  // The server may not add what was not asked for; a failure keeps what was
  // turned off.
  server_->permissions_answer = perms("smkfcha");
  ASSERT_TRUE(
      call("update_connection_permissions", "{\"permissions\":" + perms_json(perms("k")) + "}").ok);
  // Asking for `k` means `sk`, because screen is added, and that is all that applies although the
  // server grants everything.
  EXPECT_EQ(switches(), perms("sk"));
  server_->permissions_answer = std::unexpected(session::SignalError::Unreachable);
  EXPECT_EQ(
      call("update_connection_permissions", "{\"permissions\":" + perms_json(perms("s")) + "}")
          .error,
      "Sunucuya ulaşılamadı.");
  // The keyboard was turned off before the request failed and stays off. Restoring it would reopen
  // something the person had just closed.
  EXPECT_EQ(switches(), perms("s"));
  EXPECT_EQ(stored_grant(), perms("s"));
}

TEST_F(ClientCommandsTest, DisconnectEndsTheSessionHereEvenWhenTheServerIsAway) {
  incoming();
  grant(perms("smh"));
  ASSERT_TRUE(call("accept_connection", "{\"permissions\":" + perms_json(perms("mh")) + "}").ok);
  // This error applies to decisions other than accept, so it reaches the disconnect below.
  server_->other_decision_error = session::SignalError::Unreachable;
  auto reply = call("disconnect_connection");
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(nlohmann::json::parse(reply.result_json)["status"], "waiting");
  EXPECT_EQ(switches(), Permissions{});
  EXPECT_EQ(stored_grant(), Permissions{});
  std::lock_guard lock(state().road.notices_mutex);
  // The server was not reached, so the disconnect is kept as pending even though the session is
  // over on this side. The field is read under its mutex.
  EXPECT_TRUE(state().road.pending_disconnect.has_value());
}

TEST_F(ClientCommandsTest, RelayTicketBelongsToItsSessionOnly) {
  incoming();
  grant(perms("s"));
  ASSERT_TRUE(call("accept_connection").ok);
  EXPECT_EQ(relay_ticket_for(state(), kSessionId), std::optional<std::string>("ticket"));
  // Session ids are compared exactly: the same id in capitals finds no ticket. The cast to
  // `unsigned char` is needed because `toupper` is undefined for negative values.
  std::string upper(kSessionId);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(relay_ticket_for(state(), upper), std::nullopt);
  // An answer without a ticket keeps the pair stored before.
  store_session_ticket(state(), "other", std::nullopt);
  EXPECT_EQ(relay_ticket_for(state(), kSessionId), std::optional<std::string>("ticket"));
}

// A pending request already raises the level to active, before anything is accepted; the accept
// raises it to session.
TEST_F(ClientCommandsTest, ActivityLevelFollowsTheConnectionState) {
  EXPECT_EQ(activity_level(state()), ActivityLevel::Idle);
  incoming();
  EXPECT_EQ(activity_level(state()), ActivityLevel::Active);
  grant(perms("s"));
  ASSERT_TRUE(call("accept_connection").ok);
  EXPECT_EQ(activity_level(state()), ActivityLevel::Session);
}

TEST_F(ClientCommandsTest, StatusReadsAndTheTestRequest) {
  auto directory = call("get_directory_status");
  ASSERT_TRUE(directory.ok);
  EXPECT_EQ(directory.result_json, R"({"state":"idle"})");
  EXPECT_EQ(call("inject_test_connection_request").error,
            "Test isteği yalnızca debug derlemesinde kullanılabilir.");
  // A second fixture in the other role shows that the directory status is open to both roles,
  // while the connection commands are refused there.
  AppFixture viewer(AppRole::Viewer);
  EXPECT_EQ(viewer.call("get_client_status").reply.error, "not client");
  EXPECT_EQ(viewer.call("accept_connection").reply.error, "not client");
  EXPECT_EQ(viewer.call("get_directory_status").reply.result_json, R"({"state":"idle"})");
}

}  // namespace
}  // namespace ty::desktop::app
