// The client loop round by round against a scripted server: presence on the
// refresh rounds, the inbox every round, a request taken up, the channel set
// up once, the session ended by the server or by its expiry, and commands
// that land while the loop is on the network.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include <nlohmann/json.hpp>

#include "support/app_fixture.hpp"
#include "support/fake_client_server.hpp"
#include "ty/desktop/app/client_loop.hpp"
#include "ty/desktop/app/client_session.hpp"

namespace ty::desktop::app {
namespace {

using testing::AppFixture;
using testing::FakeClientServer;

// Drives the client loop by hand, one round at a time, with the clock, the sleep, the channel
// steps and the stream start all replaced by lambdas on the fixture. Those lambdas record what the
// loop asked for and read the fixture's fields, so a test steers a round by changing a field or a
// server answer before running it. Events reach the test through the tap on the state, and
// accept() is the shared way into a session. Hooks inside the handshake, the link choice and the
// server calls let a test issue a command in the middle of a round.
constexpr std::string_view kRequestId = "0f6d1c2e-8b1a-4f6e-9c3d-2a7b5e4f1d0a";
constexpr std::string_view kSessionId = "5e2a9c1d-7f3b-4e8a-b6c5-1d0e9f8a7b6c";

core::AppConfig test_config() {
  core::AppConfig config;
  config.network.api_url = "https://api.invalid";
  return config;
}

// The id can be replaced so that a test can list a request the client must not take up.
session::InboxItem request_item(std::string_view id = kRequestId) {
  return {std::string(id), "Destek", 1};
}

struct Event {
  std::string name;
  nlohmann::json payload;
};

class ClientLoopTest : public ::testing::Test {
 protected:
  ClientLoopTest() : fixture_(AppRole::Client, test_config()) {
    state().road.server = server_;
    // Commands run on their own thread while the loop runs on the test's, so events can come from
    // either and the list is locked.
    state().road.event_tap = [this](std::string_view name, const std::string& payload) {
      std::lock_guard lock(events_mutex_);
      events_.push_back({std::string(name), nlohmann::json::parse(payload)});
    };
    ClientLoopDeps deps;
    // Reads now_ at each call, so a test moves time by assigning the field.
    deps.unix_ms = [this] { return now_; };
    deps.sleep = [](std::chrono::seconds, const std::stop_token&) { return true; };
    // Stands in for the key exchange. It returns true only on the call that turns encryption on:
    // with ready_at_step_ at 2, the first call marks the handshake posted and returns false, the
    // second sets the key and returns true, and a third returns false because the channel is
    // already encrypted. The hook runs before readiness is decided.
    deps.steps.post_handshake = [this](const session::ApiClient&, session::ChannelState& channel,
                                       std::optional<session::HandshakeRequest> request) {
      ++handshake_steps_;
      if (request) channel.handshake_posted = true;
      if (on_handshake_) on_handshake_();
      if (!channel.handshake_posted || handshake_steps_ < ready_at_step_) return false;
      if (channel.encrypted) return false;
      channel.key.emplace(std::array<std::uint8_t, 32>{7});
      channel.encrypted = true;
      return true;
    };
    deps.steps.select_transport = [this](const session::RelayLink&, std::string_view,
                                         const session::ApiClient&, session::ChannelState&,
                                         const std::optional<std::string>& ticket) {
      transport_tickets_.push_back(ticket);
      if (on_transport_) on_transport_();
    };
    deps.steps.send_permissions = [this](const session::ApiClient&, session::ChannelState&,
                                         const protocol::Permissions& permissions) {
      sent_permissions_.push_back(permissions);
      return true;
    };
    // Notes the session before answering, so a start that fails is counted in streams_ as well.
    deps.start_stream = [this](std::shared_ptr<session::ChannelLink> link) {
      streams_.push_back(link->session_id());
      return stream_starts_;
    };
    deps.app = fixture_.app();
    // The loop is built last because it takes over the finished deps, which is why loop_ is an
    // optional.
    loop_.emplace(fixture_.state_ptr(), std::move(deps));
  }

  AppState& state() { return fixture_.state(); }

  // Runs every round up to and including `last`.
  void rounds_until(std::uint32_t last) {
    // The first round runs without next_round(), since the loop begins at round 0. Later ones
    // advance first and then run, so rounds_until(12) on a new loop makes 13 rounds, 0 to 12.
    if (!started_) {
      started_ = true;
      loop_->run_round();
    }
    while (loop_->round() < last) {
      loop_->next_round();
      loop_->run_round();
    }
  }
  // Before anything has run this means round 0, afterwards the round following the current one.
  void one_round() { rounds_until(started_ ? loop_->round() + 1 : 0); }

  // Empties the whole list, even when only one name is asked for: events of other names are
  // dropped too. A test that needs several kinds, or their order, must take them in one unfiltered
  // call.
  std::vector<Event> take_events(std::string_view name = {}) {
    std::lock_guard lock(events_mutex_);
    std::vector<Event> out;
    for (auto& event : events_)
      if (name.empty() || event.name == name) out.push_back(event);
    events_.clear();
    return out;
  }

  std::string status_text() {
    auto client = lock_client_state(state());
    return (*client)->status().status;
  }

  // A request listed, then accepted with the server granting `granted`.
  void accept(protocol::Permissions granted, std::string_view permissions_json) {
    // The round after this puts the request into the client state, which gives the accept command
    // something to accept.
    server_->inbox_answer = std::optional(request_item());
    one_round();
    session::SessionGrant grant;
    grant.session_id = std::string(kSessionId);
    grant.expires_unix_ms = expiry_;
    grant.relay_ticket = "ticket";
    grant.permissions = granted;
    server_->decision_answer = std::optional(grant);
    // Keys the test did not name are sent as false, so {"screen":true} becomes a full set of seven
    // with only screen ticked.
    nlohmann::json ticked = nlohmann::json::parse(permissions_json);
    for (const char* key : {"screen", "mouse", "keyboard", "files", "clipboard", "chat", "admin"})
      if (!ticked.contains(key)) ticked[key] = false;
    auto reply = fixture_.call("accept_connection", "{\"permissions\":" + ticked.dump() + "}");
    ASSERT_TRUE(reply.reply.ok) << reply.reply.error;
    // Drops the events of listing and accepting, so a test sees only what later rounds emit.
    take_events();
  }

  AppFixture fixture_;
  // The same object is held by the state, so answers set here are what the loop and the commands
  // get in their next call.
  std::shared_ptr<FakeClientServer> server_ = std::make_shared<FakeClientServer>();
  std::mutex events_mutex_;
  std::vector<Event> events_;
  std::optional<ClientLoop> loop_;
  bool started_ = false;
  core::u128 now_ = 1'000;
  // Far beyond now_ (1'000), so no session expires unless a test moves the clock.
  core::u128 expiry_ = 500'000;
  int handshake_steps_ = 0;
  // The number of the handshake call, counted from 1, from which the channel may become ready; set
  // to 1, posting and readiness fall in the same round.
  int ready_at_step_ = 2;
  bool stream_starts_ = true;
  std::function<void()> on_handshake_;
  std::function<void()> on_transport_;
  std::vector<std::optional<std::string>> transport_tickets_;
  std::vector<protocol::Permissions> sent_permissions_;
  std::vector<std::string> streams_;
};

TEST_F(ClientLoopTest, IdleRoundsRegisterPresenceEverySixthRoundAndPollTheInboxEveryRound) {
  rounds_until(12);
  EXPECT_EQ(server_->presence_nonces.size(), 3u);  // rounds 0, 6 and 12
  EXPECT_EQ(server_->inbox_nonces.size(), 13u);
  // The first answer differs from "idle"; identical answers emit nothing.
  auto directory = take_events("directory-status");
  ASSERT_EQ(directory.size(), 1u);
  EXPECT_EQ(directory[0].payload, nlohmann::json({{"state", "online"}}));
  EXPECT_EQ(loop_->interval(), std::chrono::seconds(5));

  // No two requests of a round share a proof.
  std::set<std::string> nonces(server_->inbox_nonces.begin(), server_->inbox_nonces.end());
  nonces.insert(server_->presence_nonces.begin(), server_->presence_nonces.end());
  // 13 inbox polls and 3 presence calls give 16 different values; a nonce used twice would make
  // the set smaller.
  EXPECT_EQ(nonces.size(), 16u);

  // Round 18 is the only presence round between 13 and 18, so the changed answer is seen once and
  // emitted once.
  server_->presence_answer = "unreachable";
  rounds_until(18);
  EXPECT_EQ(take_events("directory-status").size(), 1u);
}

TEST_F(ClientLoopTest, RequestSeenInTheRoundItIsListedThenPresenceEveryThirdRound) {
  // Stops on a presence round, so that round 7 is none under either rhythm and the request can
  // only come from the inbox poll.
  rounds_until(6);
  take_events();
  server_->inbox_answer = std::optional(request_item());
  one_round();  // round 7
  auto status = take_events("client-status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].payload["status"], "incoming");
  EXPECT_EQ(status[0].payload["pendingRequest"]["viewerLabel"], "Destek");
  EXPECT_EQ(loop_->interval(), std::chrono::seconds(2));

  const auto before = server_->presence_nonces.size();
  rounds_until(12);  // rounds 8 to 12: presence in 9 and 12
  EXPECT_EQ(server_->presence_nonces.size(), before + 2);
  // The same request was listed in all five rounds; seeing it again is no change and emits
  // nothing.
  EXPECT_TRUE(take_events("client-status").empty());

  // An empty optional is a valid answer meaning that no request is waiting, so the pending one is
  // withdrawn. An error in its place leaves the state as it is, as the next test shows.
  server_->inbox_answer = std::optional<session::InboxItem>{};
  one_round();
  status = take_events("client-status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].payload["status"], "waiting");
}

TEST_F(ClientLoopTest, RefusedOrUnusableInboxAnswersChangeNothing) {
  server_->inbox_answer = std::unexpected(session::SignalError::Rejected);
  rounds_until(2);
  // The inbox answer itself succeeds here, but the id is shaped like a path. The request is
  // ignored and never shown as incoming.
  server_->inbox_answer = std::optional(request_item("../../v1/other"));
  one_round();
  EXPECT_TRUE(take_events("client-status").empty());
  EXPECT_EQ(status_text(), "waiting");
}

TEST_F(ClientLoopTest, AcceptedSessionSetsUpItsChannelOnceAndStartsOneStream) {
  protocol::Permissions granted;
  granted.screen = granted.mouse = granted.chat = true;
  accept(granted, R"({"screen":true,"mouse":true,"chat":true})");
  EXPECT_EQ(loop_->interval(), std::chrono::seconds(1));

  one_round();  // handshake posted, not ready yet
  {
    // The block lets go of the channel lock before the next round, which works on the same
    // channel.
    auto channel = state().channel.lock();
    ASSERT_TRUE(**channel);
    EXPECT_EQ((**channel)->session_id, kSessionId);
    EXPECT_TRUE((**channel)->handshake_posted);
  }
  EXPECT_TRUE(streams_.empty());
  EXPECT_TRUE(take_events("client-status").empty());

  one_round();  // ready: transport, permissions, stream
  ASSERT_EQ(transport_tickets_.size(), 1u);
  EXPECT_EQ(transport_tickets_[0], std::optional<std::string>("ticket"));
  ASSERT_EQ(sent_permissions_.size(), 1u);
  EXPECT_EQ(sent_permissions_[0], granted);
  EXPECT_EQ(streams_, std::vector<std::string>{std::string(kSessionId)});
  // Encryption and readiness arrive together in a single event, after the transport, the
  // permissions and the stream are done.
  auto status = take_events("client-status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].payload["channelEncrypted"], true);
  EXPECT_EQ(status[0].payload["remoteDesktopReady"], true);

  rounds_until(loop_->round() + 3);
  EXPECT_EQ(streams_.size(), 1u);
  EXPECT_EQ(transport_tickets_.size(), 1u);
  // One check per round since the accept: two rounds of setup and three after it. The round inside
  // accept() had no session to ask about yet.
  EXPECT_EQ(server_->session_checks.size(), 5u);
}

TEST_F(ClientLoopTest, AStreamThreadThatCannotStartLeavesTheSessionNotReady) {
  stream_starts_ = false;
  protocol::Permissions granted;
  granted.screen = true;
  accept(granted, R"({"screen":true})");
  one_round();  // handshake posted
  one_round();  // ready, but the stream thread does not start
  // The start was tried once and refused. The channel step had already set its encrypted flag, yet
  // the status must not report an encrypted or ready session without a stream.
  ASSERT_EQ(streams_.size(), 1u);
  auto status = take_events("client-status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].payload["channelEncrypted"], false);
  EXPECT_EQ(status[0].payload["remoteDesktopReady"], false);
  one_round();  // the loop goes on
  EXPECT_EQ(status_text(), "accepted");
}

TEST_F(ClientLoopTest, ServerClosingTheSessionEndsItWithReasonRemote) {
  protocol::Permissions granted;
  granted.screen = granted.mouse = granted.chat = true;
  accept(granted, R"({"mouse":true,"chat":true})");
  // One round posts the handshake and the next completes the channel, so there are live switches,
  // a channel and a worker for the ending to clear.
  rounds_until(loop_->round() + 2);
  ASSERT_TRUE(state().mouse_enabled->load());
  take_events();

  server_->inbox_answer = std::optional<session::InboxItem>{};
  server_->open_answer = false;
  one_round();
  EXPECT_FALSE(state().mouse_enabled->load());
  EXPECT_FALSE(state().chat_enabled->load());
  EXPECT_FALSE(state().road.screen_enabled->load());
  EXPECT_FALSE(**state().channel.lock());
  EXPECT_FALSE(**state().worker.lock());
  auto events = take_events();
  // Only the last two events are fixed: the status must already say "waiting" when "session-ended"
  // goes out. Others may come before them.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].name, "client-status");
  EXPECT_EQ(events[events.size() - 2].payload["status"], "waiting");
  EXPECT_EQ(events.back().name, "session-ended");
  EXPECT_EQ(events.back().payload, nlohmann::json({{"reason", "remote"}}));
  // Nothing is sent to the server for it.
  EXPECT_EQ(server_->verbs(), std::vector<std::string>{"accept"});
}

TEST_F(ClientLoopTest, ExpiryEndsTheSessionOnlyAfterItsLastMillisecond) {
  accept({}, R"({"screen":true})");
  // With no answer from the server, only the local clock can end the session. An unreachable
  // server alone does not end it, as the first round shows.
  server_->open_answer = std::unexpected(session::SignalError::Unreachable);
  // The limit is inclusive: at 500'000 the session still stands, at 500'001 it has expired.
  now_ = expiry_;
  one_round();
  EXPECT_TRUE(take_events("session-ended").empty());
  now_ = expiry_ + 1;
  one_round();
  auto ended = take_events("session-ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].payload["reason"], "expired");
  EXPECT_EQ(status_text(), "waiting");
}

TEST_F(ClientLoopTest, DisconnectWhileTheChannelIsOnTheNetworkStartsNothing) {
  accept({}, R"({"screen":true})");
  // The handshake step reports the channel ready in the very call during which the session is
  // disconnected. The loop has to notice that the session is gone before it starts a stream from
  // that result.
  ready_at_step_ = 1;
  on_handshake_ = [this] {
    on_handshake_ = nullptr;
    auto reply = fixture_.call("disconnect_connection");
    EXPECT_TRUE(reply.reply.ok) << reply.reply.error;
  };
  one_round();
  EXPECT_TRUE(streams_.empty());
  EXPECT_FALSE(**state().channel.lock());
  EXPECT_EQ(status_text(), "waiting");
  // A further round shows that the start was dropped and not merely put off.
  one_round();
  EXPECT_TRUE(streams_.empty());
}

TEST_F(ClientLoopTest, CommandsAreAnsweredWhileTheLinkIsBeingChosen) {
  protocol::Permissions granted;
  granted.screen = granted.chat = true;
  accept(granted, R"({"screen":true,"chat":true})");
  ready_at_step_ = 1;
  std::vector<std::string> unanswered;
  on_transport_ = [this, &unanswered] {
    // The loop is inside the link choice, which may take seconds on the
    // network: the commands, on their own thread, must not wait for it.
    for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
             {"get_client_status", "{}"},
             {"list_chat_messages", "{}"},
             {"send_chat_message", R"({"text":"merhaba"})"},
             {"update_connection_permissions", R"({"permissions":{"screen":true}})"}}) {
      // start() hands back a future, so a command stuck behind the loop is noted after five
      // seconds instead of blocking the test.
      auto reply = fixture_.start(command, args);
      if (reply.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        unanswered.push_back(command);
    }
  };
  one_round();
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(unanswered.empty()) << unanswered.front();
  // Shows that the hook really ran; without it the empty list would prove nothing.
  EXPECT_EQ(transport_tickets_.size(), 1u);
}

TEST_F(ClientLoopTest, InboxAnswerLandingWhileAnAcceptIsInFlightDoesNotDropTheRequest) {
  server_->inbox_answer = std::optional(request_item());
  one_round();
  session::SessionGrant grant;
  grant.session_id = std::string(kSessionId);
  grant.expires_unix_ms = expiry_;
  server_->decision_answer = std::optional(grant);
  // The server already took the request out of the inbox.
  server_->inbox_answer = std::optional<session::InboxItem>{};
  server_->on_decision = [this](const session::SignedDecision&) {
    server_->on_decision = nullptr;
    one_round();
  };
  auto reply = fixture_.call("accept_connection");
  ASSERT_TRUE(reply.reply.ok) << reply.reply.error;
  // The round inside the decision saw an empty inbox while the accept was waiting for its answer.
  // Had that cleared the request, the grant would have had nothing to apply to.
  EXPECT_EQ(status_text(), "accepted");
  EXPECT_EQ(server_->verbs(), std::vector<std::string>{"accept"});
}

TEST_F(ClientLoopTest, LateAnswerAboutAnEndedSessionLeavesTheNextOneAlone) {
  accept({}, R"({"screen":true})");
  constexpr std::string_view kNextSession = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  server_->on_session_check = [&](std::string_view) {
    server_->on_session_check = nullptr;
    // While the loop asks about the first session, the person leaves it and
    // accepts the next request.
    ASSERT_TRUE(fixture_.call("disconnect_connection").reply.ok);
    // The next session is set on the client state directly, so no decision for it goes to the
    // server. The lock ends with the hook, before the loop handles the answer.
    auto client = lock_client_state(state());
    (*client)->on_inbox(session::InboxItem{"1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", "İkinci", 2});
    ASSERT_TRUE((*client)->accept());
    (*client)->set_secure_session(std::string(kNextSession), expiry_, {});
  };
  // This answer is about the first session but arrives when the state already holds the next one,
  // so the loop must compare ids before ending anything.
  server_->open_answer = false;  // the first session is closed on the server
  one_round();
  EXPECT_TRUE(take_events("session-ended").empty());
  EXPECT_EQ(handshake_steps_, 0);  // nothing is set up for the ended session
  auto client = lock_client_state(state());
  EXPECT_EQ((*client)->secure_session_id(), std::optional<std::string>(kNextSession));
}

TEST_F(ClientLoopTest, DisconnectTheServerDidNotHearIsRepeatedByTheLoop) {
  accept({}, R"({"screen":true})");
  server_->other_decision_error = session::SignalError::Unreachable;
  auto reply = fixture_.call("disconnect_connection");
  // Leaving succeeds locally even though the server could not be told; the person does not wait
  // for the network.
  ASSERT_TRUE(reply.reply.ok) << reply.reply.error;
  EXPECT_EQ(status_text(), "waiting");
  one_round();
  EXPECT_EQ(server_->verbs(), (std::vector<std::string>{"accept", "disconnect", "disconnect"}));
  server_->other_decision_error.reset();
  one_round();
  one_round();
  // One accept and three disconnects: the command's own, the failed repeat, and the repeat that
  // got through. The last round sends nothing more, since the server has now heard it.
  EXPECT_EQ(server_->verbs().size(), 4u);
}

}  // namespace
}  // namespace ty::desktop::app
