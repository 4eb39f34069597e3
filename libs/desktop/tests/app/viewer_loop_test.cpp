// The viewer's background loop, one round at a time, against scripted server
// answers: the request poll, the redeem, the channel rounds, the stream start
// and the teardown when the server reports the session closed.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "support/app_fixture.hpp"
#include "support/fake_viewer_server.hpp"
#include "ty/desktop/app/session_ticket.hpp"
#include "ty/desktop/app/viewer/viewer_loop.hpp"
#include "ty/testing/log_capture.hpp"

namespace ty::desktop::app {
namespace {

using testing::AppFixture;
using testing::FakeViewerServer;
using SignalError = session::SignalError;

// The two ids differ in every group, so a call made with the wrong one shows up in the recorded
// calls.
constexpr std::string_view kRequest = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kSession = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Each test scripts the fake server's answers, runs rounds on the test thread, then compares the
// recorded calls, the emitted views and the state. The stream start is replaced by a port that
// only records the link it gets.
class ViewerLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_.state().viewer_server = server_;
    state_ = *fixture_.app().state<AppState>();
    // The port takes the worker lock itself, so a round has to call it without holding that lock.
    ports_.start_stream = [this](const webview::App&, const std::shared_ptr<AppState>& state,
                                 std::shared_ptr<const session::ChannelLink> link) {
      started_.push_back(std::move(link));
      // As the real start does: the new thread's stop flag in the slot.
      **state->worker.lock() = std::make_shared<std::atomic<bool>>(false);
      return true;
    };
  }

  std::chrono::seconds round() { return run_viewer_round(fixture_.app(), state_, ports_); }

  // The lock is let go when this returns, so the reference is for use between rounds, while the
  // test thread alone touches the state.
  ViewerState& viewer() { return fixture_.state().viewer->lock()->value(); }

  // The "viewer-status" payloads emitted since the last call.
  std::vector<std::string> take_views() {
    std::vector<std::string> views;
    for (const auto& [name, payload] : fixture_.events()) {
      if (name == "viewer-status") views.push_back(payload);
    }
    // This drops events of every name, not just the views, so a test that wants others has to read
    // them before calling take_views().
    fixture_.clear_events();
    return views;
  }

  // The guard goes at the end of this helper, leaving the viewer lock free for the next round. The
  // claim of 64 c's later appears in the recorded calls as "cccc".
  void open_request() {
    auto guard = fixture_.state().viewer->lock();
    ASSERT_TRUE(record_request(**guard, "123456789", kRequest, std::string(64, 'c')).has_value());
  }

  session::SessionGrant grant() const {
    session::SessionGrant grant;
    grant.session_id = std::string(kSession);
    // Milliseconds: this falls in the year 2096, so the grant does not run out during a test.
    grant.expires_unix_ms = 4'000'000'000'000;
    grant.relay_ticket = "ticket-1";
    // A mix of true and false, so that switches set from the grant can be told from switches all
    // turned on or all off.
    grant.permissions = {true, true, false, true, false, true, false};
    return grant;
  }

  // A request answered with a session token and redeemed.
  void redeem() {
    // The answers have to be scripted before the round, which polls, redeems and takes the first
    // channel step in one go. No establish step is scripted, so the channel is not ready
    // afterwards. Views and calls are cleared so that a test sees only what its own rounds add.
    open_request();
    server_->polls.push_back(session::RequestPoll{"accepted", std::string("tok")});
    server_->redeem = grant();
    round();
    take_views();
    server_->clear_calls();
  }

  AppFixture fixture_{AppRole::Viewer};
  std::shared_ptr<FakeViewerServer> server_ = std::make_shared<FakeViewerServer>();
  std::shared_ptr<AppState> state_;
  ViewerLoopPorts ports_;
  // Links handed to the stream start, in order; the size is the number of starts.
  std::vector<std::shared_ptr<const session::ChannelLink>> started_;
};

TEST_F(ViewerLoopTest, IdleRoundsAskNothingAndPauseLongest) {
  EXPECT_EQ(round(), kViewerIdlePause);
  EXPECT_TRUE(server_->calls().empty());
  EXPECT_TRUE(take_views().empty());
}

TEST_F(ViewerLoopTest, PollsOnlyTheFirstOpenRequestWithItsClaim) {
  {
    // The guard has to be gone before the round below, which needs the same lock.
    auto guard = fixture_.state().viewer->lock();
    (*guard)->book.entries = {
        {"111111111", false, 1, LastStatus::RequestPending, std::string("first")},
        {"222222222", false, 9, LastStatus::RequestPending, std::string("second")},
    };
  }
  // No claim stored (as after a restart): polled without one.
  EXPECT_EQ(round(), kViewerRequestPause);
  // Both entries are pending, but one round asks about one request: the first in book order,
  // although the second carries the higher number.
  EXPECT_EQ(server_->calls(), (std::vector<std::string>{"poll first claim="}));
  viewer().claim_secret = "abcdef";
  server_->clear_calls();
  round();
  // Calls are recorded with the first four characters of the claim, so "abcdef" reads "abcd".
  EXPECT_EQ(server_->calls(), (std::vector<std::string>{"poll first claim=abcd"}));
}

TEST_F(ViewerLoopTest, AnAnswerWithoutTokenOnlyMovesTheEntry) {
  open_request();
  take_views();
  // Scripted answers are used up in order, one per poll: the first round gets "pending", the
  // second "accepted".
  server_->polls.push_back(session::RequestPoll{"pending", std::nullopt});
  server_->polls.push_back(session::RequestPoll{"accepted", std::nullopt});
  round();
  EXPECT_TRUE(take_views().empty());  // still pending: nothing changed
  round();
  auto views = take_views();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_NE(views[0].find(R"("status":"requestAccepted")"), std::string::npos);
  // rfind with position 0 matches only at the start, so this rejects calls that begin with
  // "redeem". Without a token there is nothing to redeem.
  for (const auto& call : server_->calls()) EXPECT_NE(call.rfind("redeem", 0), 0u) << call;
  EXPECT_EQ(round(), kViewerIdlePause);  // the request is closed
}

TEST_F(ViewerLoopTest, ARefusedRedeemIsLoggedAndPolledAgain) {
  open_request();
  take_views();
  // The status word is deliberately meaningless: it is the token that makes the round redeem.
  server_->polls.push_back(session::RequestPoll{"whatever", std::string("tok")});
  server_->redeem = std::unexpected(SignalError::Expired);
  ty::testing::LogCapture log;
  // A failed redeem leaves the entry pending, hence the request pause and not the idle one.
  EXPECT_EQ(round(), kViewerRequestPause);
  EXPECT_NE(log.general().find("session redeem failed"), std::string::npos);
  EXPECT_NE(log.general().find("Oturumun süresi doldu."), std::string::npos);
  EXPECT_TRUE(take_views().empty());
  server_->clear_calls();
  round();
  // The id and the claim survive the failure, so the same request is asked about again. Only the
  // first call matters here.
  EXPECT_EQ(server_->calls().front(), "poll " + std::string(kRequest) + " claim=cccc");
}

TEST_F(ViewerLoopTest, ARedeemPreparesTheSessionAndTakesTheFirstChannelStep) {
  // Mouse and chat start out of their plain state, to show that a new session leaves the mouse
  // switch alone but empties the chat history.
  fixture_.state().mouse_enabled->store(true);
  push_chat_history(**fixture_.state().chat->lock(), protocol::ChatMessage{});
  open_request();
  take_views();
  server_->polls.push_back(session::RequestPoll{"accepted", std::string("tok")});
  server_->redeem = grant();
  EXPECT_EQ(round(), kViewerSessionPause);

  // One round goes all the way from the poll to the first channel step, without waiting for the
  // next round in between.
  EXPECT_EQ(server_->calls(),
            (std::vector<std::string>{"poll " + std::string(kRequest) + " claim=cccc",
                                      "redeem " + std::string(kRequest) + " tok key",
                                      "open? " + std::string(kSession),
                                      "establish " + std::string(kSession)}));
  EXPECT_EQ(relay_ticket_for(fixture_.state(), kSession), "ticket-1");
  {
    auto channel = fixture_.state().channel.lock();
    ASSERT_TRUE(**channel);
    EXPECT_EQ((**channel)->session_id, kSession);
    // The handshake has been sent but no step has reported the channel ready, so it is not yet
    // encrypted and no stream may start.
    EXPECT_TRUE((**channel)->handshake_posted);
    EXPECT_FALSE((**channel)->encrypted);
  }
  EXPECT_TRUE(fixture_.state().files_enabled->load());
  EXPECT_FALSE(fixture_.state().clipboard_enabled->load());
  EXPECT_TRUE(fixture_.state().chat_enabled->load());
  EXPECT_TRUE(fixture_.state().mouse_enabled->load());  // left alone
  EXPECT_TRUE((*fixture_.state().chat->lock())->empty());
  auto views = take_views();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_NE(views[0].find(R"("status":"sessionOpen")"), std::string::npos);
  EXPECT_NE(views[0].find(R"("captureResolution":"automatic")"), std::string::npos);
  EXPECT_NE(views[0].find(R"("channelEncrypted":false)"), std::string::npos);
  EXPECT_TRUE(started_.empty());
}

TEST_F(ViewerLoopTest, TheRoundTheChannelIsReadyStartsTheStream) {
  redeem();
  round();  // not ready yet: no view
  EXPECT_TRUE(take_views().empty());
  // Stands for the stop flag of an earlier stream. The test keeps its own pointer because the
  // start port puts a new flag in the slot.
  auto old_flag = std::make_shared<std::atomic<bool>>(false);
  **fixture_.state().worker.lock() = old_flag;
  (*fixture_.state().capture->lock())->resolution = Resolution::p1080;
  server_->establish_steps.push_back(true);
  server_->clear_calls();
  EXPECT_EQ(round(), kViewerSessionPause);

  // The relay ticket stored at the redeem is used only now, once the channel step has reported
  // ready.
  EXPECT_EQ(server_->calls(),
            (std::vector<std::string>{"open? " + std::string(kSession),
                                      "establish " + std::string(kSession), "select ticket-1"}));
  // The earlier stream is told to stop before its flag is lost from the slot; otherwise nothing
  // could reach it any more.
  EXPECT_TRUE(old_flag->load());
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0]->session_id(), kSession);
  EXPECT_TRUE(viewer().channel_encrypted && viewer().remote_desktop_ready);
  auto views = take_views();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_NE(views[0].find(R"("channelEncrypted":true)"), std::string::npos);
  EXPECT_NE(views[0].find(R"("mouseEnabled":true)"), std::string::npos);
  EXPECT_NE(views[0].find(R"("captureResolution":"1080p")"), std::string::npos);

  // An established channel is left alone in later rounds.
  server_->clear_calls();
  round();
  EXPECT_EQ(server_->calls(), (std::vector<std::string>{"open? " + std::string(kSession)}));
  EXPECT_EQ(started_.size(), 1u);
}

TEST_F(ViewerLoopTest, ASessionCheckWithoutAnswerTearsNothingDown) {
  redeem();
  // An error is not the same as the answer false: only a server that says the session is closed
  // may end it.
  server_->session_open = std::unexpected(SignalError::Unreachable);
  round();
  EXPECT_EQ(viewer().session_id, kSession);
  EXPECT_TRUE(fixture_.state().channel.lock()->value().has_value());
}

TEST_F(ViewerLoopTest, TheServerClosingTheSessionTearsItDown) {
  redeem();
  server_->establish_steps.push_back(true);
  round();
  take_views();
  // Copied out before the teardown, so that the flag can still be read whatever happens to the
  // slot.
  auto flag = **fixture_.state().worker.lock();
  ASSERT_TRUE(flag);
  // An upload offered in the session and not yet finished.
  const auto upload = fixture_.dir() / "rapor.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // file is offered.
  std::ofstream(upload) << "merhaba";
  ASSERT_TRUE(fixture_.state().transfers->prepare_file_send("t-1", upload, false).has_value());
  server_->session_open = false;
  server_->clear_calls();
  EXPECT_EQ(round(), kViewerIdlePause);

  // It ends with the session, shown as cancelled.
  std::vector<std::string> transfers;
  // Read before take_views(), which would clear these events too.
  for (const auto& [name, payload] : fixture_.events()) {
    if (name == "file-transfer") transfers.push_back(payload);
  }
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_NE(transfers[0].find(R"("transferId":"t-1")"), std::string::npos);
  EXPECT_NE(transfers[0].find(R"("status":"cancelled")"), std::string::npos);

  EXPECT_TRUE((*flag)->load());
  EXPECT_FALSE(fixture_.state().files_enabled->load() || fixture_.state().chat_enabled->load());
  EXPECT_FALSE(fixture_.state().channel.lock()->value().has_value());
  EXPECT_FALSE(viewer().session_id.has_value());
  EXPECT_EQ(viewer().book.entries[0].last_status, LastStatus::RequestClosed);
  auto views = take_views();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_NE(views[0].find(R"("status":"requestClosed")"), std::string::npos);
  // The closed answer ends the round's server work: no channel step follows it.
  EXPECT_EQ(server_->calls(), (std::vector<std::string>{"open? " + std::string(kSession)}));
  EXPECT_TRUE(relay_ticket_for(fixture_.state(), kSession).has_value());  // left as it was
}

TEST_F(ViewerLoopTest, ABookThatCannotBeWrittenStillEndsTheSessionInMemory) {
  redeem();
  viewer().book_path = fixture_.dir() / "no-such" / "x";
  std::filesystem::create_directories(fixture_.dir() / "no-such");
  // A folder at the book's path makes writing the file fail.
  std::filesystem::create_directories(viewer().book_path);  // a folder in the file's place
  server_->session_open = false;
  round();
  EXPECT_FALSE(viewer().session_id.has_value());
  EXPECT_TRUE(take_views().empty());
}

TEST_F(ViewerLoopTest, ASessionEndedWhileItsChannelWasSetUpIsUndone) {
  redeem();
  // A command ends the session while the loop starts the stream.
  server_->establish_steps.push_back(true);
  ports_.start_stream = [this](const webview::App&, const std::shared_ptr<AppState>& state,
                               std::shared_ptr<const session::ChannelLink> link) {
    started_.push_back(std::move(link));
    // Taking the viewer lock here works only because the round does not hold it while starting the
    // stream.
    auto guard = state->viewer->lock();
    (void)end_viewer_session(**guard);
    return true;
  };
  round();
  // The round stored a channel for a session that is gone by the time the start returns, so it has
  // to drop it again and send no view of an open session.
  EXPECT_FALSE(fixture_.state().channel.lock()->value().has_value());
  EXPECT_TRUE(take_views().empty());
}

TEST_F(ViewerLoopTest, NoLockOfTheStateIsHeldWhileTheServerIsAsked) {
  // Every lock a request could be made under must be free for another
  // thread during each call of a whole session's rounds.
  std::vector<std::string> held;
  // A helper stuck on a held lock is kept here, so that waiting for it
  // happens only after the round has let its locks go.
  std::vector<std::future<bool>> stuck;
  server_->during_call = [this, &held, &stuck](const std::string& call) {
    // The check runs on another thread because the calling thread may itself be the one holding a
    // lock. The temporary guards last until the whole expression ends, so the helper holds the
    // locks together, taken in the order written.
    auto free = std::async(std::launch::async, [this] {
      AppState& state = fixture_.state();
      return state.channel.lock().has_value() && state.viewer->lock().has_value() &&
             state.worker.lock().has_value() && state.session_ticket.lock().has_value() &&
             state.capture->lock().has_value();
    });
    // A held lock shows as a helper that is not done after five seconds. The future from
    // std::async waits in its destructor, so dropping a stuck one here would block the round for
    // good.
    if (free.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      held.push_back(call);
      stuck.push_back(std::move(free));
    }
  };
  open_request();
  server_->polls.push_back(session::RequestPoll{"accepted", std::string("tok")});
  server_->redeem = grant();
  server_->establish_steps = {false, true};
  round();
  round();
  server_->session_open = false;
  round();
  // Round one polls, redeems, checks the session and takes a channel step (4 calls); round two
  // checks, steps and selects the relay (3); round three only checks (1). That makes 8, so the
  // hook has seen each kind of call.
  EXPECT_GE(server_->calls().size(), 8u);
  EXPECT_TRUE(held.empty()) << held.front();
  // The hook refers to local variables of this test, while the server lives on in the fixture.
  server_->during_call = nullptr;
}

}  // namespace
}  // namespace ty::desktop::app
