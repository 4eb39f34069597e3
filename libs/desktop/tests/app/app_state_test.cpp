// The shared state's lock helpers, the stream-thread slot and the threads it owns.
#include <gtest/gtest.h>

#include "support/app_fixture.hpp"
#include "ty/desktop/app/hooks.hpp"

namespace ty::desktop::app {
namespace {

using testing::AppFixture;

template <class T>
void poison(core::GuardedMutex<T>& mutex) {
  try {
    auto guard = mutex.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(AppState, StartsWithTheRoleStateAndEverySwitchOff) {
  AppFixture client(AppRole::Client);
  AppFixture viewer(AppRole::Viewer);
  EXPECT_TRUE(client.state().client && !client.state().viewer);
  EXPECT_TRUE(viewer.state().viewer && !viewer.state().client);
  for (AppFixture* fixture : {&client, &viewer}) {
    AppState& s = fixture->state();
    for (const SharedFlag& flag : {s.mouse_enabled, s.keyboard_enabled, s.files_enabled,
                                   s.clipboard_enabled, s.chat_enabled}) {
      EXPECT_FALSE(flag->load());
    }
    EXPECT_EQ(**s.directory_status.lock(), "idle");
    EXPECT_FALSE(s.channel.lock()->value().has_value());
  }
  // The viewer never creates a device identity.
  EXPECT_FALSE(std::filesystem::exists(viewer.dir() / "d" / "device-identity.json"));
}

TEST(AppState, LockHelpersAnswerTheRoleAndPoisonTexts) {
  AppFixture client(AppRole::Client);
  AppFixture viewer(AppRole::Viewer);
  const auto text = [](RoleStateError error) { return std::string(role_state_error_text(error)); };
  EXPECT_TRUE(lock_client_state(client.state()).has_value());
  EXPECT_EQ(lock_viewer_state(client.state()).error(), RoleStateError::NotViewer);
  EXPECT_EQ(text(lock_viewer_state(client.state()).error()), "not viewer");
  EXPECT_EQ(text(lock_client_state(viewer.state()).error()), "not client");
  EXPECT_TRUE(lock_viewer_state(viewer.state()).has_value());
  poison(*client.state().client);
  poison(*viewer.state().viewer);
  EXPECT_EQ(text(lock_client_state(client.state()).error()), "İstemci durumu kilitlenemedi");
  EXPECT_EQ(text(lock_viewer_state(viewer.state()).error()), "Viewer durumu kilitlenemedi");
}

TEST(AppState, StopSessionWorkerSetsAndEmptiesTheSlotOnce) {
  AppFixture fixture(AppRole::Client);
  AppState& s = fixture.state();
  stop_session_worker(s);  // nothing running: nothing happens
  auto flag = std::make_shared<std::atomic<bool>>(false);
  **s.worker.lock() = flag;
  stop_session_worker(s);
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(s.worker.lock()->value().has_value());
  stop_session_worker(s);  // the second call finds the slot empty

  auto later = std::make_shared<std::atomic<bool>>(false);
  **s.worker.lock() = later;
  poison(s.worker);
  stop_session_worker(s);  // a poisoned slot is left alone
  EXPECT_FALSE(later->load());
}

TEST(AppState, StartingAStreamThreadStopsThePreviousOne) {
  AppFixture fixture(AppRole::Client);
  AppState& s = fixture.state();
  std::promise<SharedFlag> first_started;
  ASSERT_TRUE(start_stream_thread(s, [&](SharedFlag stop) {
    first_started.set_value(stop);
    while (!stop->load()) std::this_thread::yield();
  }));
  SharedFlag first = first_started.get_future().get();
  EXPECT_FALSE(first->load());
  std::promise<SharedFlag> second_started;
  ASSERT_TRUE(start_stream_thread(s, [&](SharedFlag stop) { second_started.set_value(stop); }));
  SharedFlag second = second_started.get_future().get();
  EXPECT_TRUE(first->load());
  EXPECT_EQ(s.worker.lock()->value(), second);
  // Shutting the application down stops a stream thread still running.
  std::promise<void> third_started;
  ASSERT_TRUE(start_stream_thread(s, [&](SharedFlag stop) {
    third_started.set_value();
    while (!stop->load()) std::this_thread::yield();
  }));
  third_started.get_future().wait();
  s.shutdown();
  EXPECT_FALSE(s.threads.spawn([](std::stop_token) {}));
  // A stream thread that cannot start leaves no flag behind for a reader of
  // the slot to take for a running session.
  EXPECT_FALSE(start_stream_thread(s, [](SharedFlag) {}));
  EXPECT_FALSE(s.worker.lock()->value().has_value());
}

TEST(AppState, EndedThreadsAreCollectedWhenTheNextOneStarts) {
  AppFixture fixture(AppRole::Client);
  AppState& s = fixture.state();
  // Many short sessions, one after the other.
  for (int session = 0; session < 50; ++session) {
    std::promise<void> ran;
    ASSERT_TRUE(start_stream_thread(s, [&](SharedFlag) { ran.set_value(); }));
    ran.get_future().wait();
  }
  // A thread still running stays held; the ended ones are gone once the
  // next thread starts (the last ones may still be on their way out).
  std::atomic<bool> release{false};
  ASSERT_TRUE(s.threads.spawn([&](std::stop_token) {
    while (!release.load()) std::this_thread::yield();
  }));
  EXPECT_LT(s.threads.held(), 10u);
  release = true;
  s.shutdown();
  EXPECT_EQ(s.threads.held(), 0u);
}

}  // namespace
}  // namespace ty::desktop::app
