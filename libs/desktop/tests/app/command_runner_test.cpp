// The command runner's thread is always joined by another thread: the owner
// of a runner can be let go from inside one of its commands, and a command
// can stop its own runner, without the thread joining or outliving itself.
#include "ty/desktop/app/command_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace ty::desktop::app {
namespace {

// Owns a runner, as the application state does, and notes the thread it
// ended on.
struct Owner {
  explicit Owner(std::shared_ptr<std::atomic<std::thread::id>> ended_on)
      : ended_on(std::move(ended_on)) {}
  ~Owner() { ended_on->store(std::this_thread::get_id()); }

  std::shared_ptr<std::atomic<std::thread::id>> ended_on;
  CommandRunner runner;
};

// Runs an empty job on `runner` and waits for it: every job before it has
// returned by then.
void wait_for_earlier_jobs(CommandRunner& runner, std::shared_ptr<const void> keep_alive) {
  std::promise<void> ran;
  ASSERT_TRUE(runner.submit([&ran] { ran.set_value(); }, std::move(keep_alive)));
  ran.get_future().wait();
}

TEST(CommandRunner, AnOwnerLetGoInsideACommandEndsOnAThreadThatJoins) {
  auto ended_on = std::make_shared<std::atomic<std::thread::id>>();
  auto owner = std::make_shared<Owner>(ended_on);
  std::weak_ptr<Owner> watch = owner;
  std::thread::id command_thread;
  std::promise<void> let_go;
  // The command keeps the owner alive while it runs and lets go of the only
  // other reference from inside.
  ASSERT_TRUE(owner->runner.submit(
      [&] {
        command_thread = std::this_thread::get_id();
        owner.reset();
        let_go.set_value();
      },
      owner));
  let_go.get_future().wait();

  // The command has returned once a later job runs; the owner is still
  // there, kept by its runner.
  std::shared_ptr<Owner> again = watch.lock();
  ASSERT_NE(again, nullptr);
  wait_for_earlier_jobs(again->runner, again);
  EXPECT_EQ(ended_on->load(), std::thread::id());

  // The path that joins lets it go: here, on this thread.
  again->runner.stop();
  again.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(ended_on->load(), std::this_thread::get_id());
  EXPECT_NE(ended_on->load(), command_thread);
}

TEST(CommandRunner, ACommandThatStopsItsRunnerIsJoinedByTheOwner) {
  auto ended_on = std::make_shared<std::atomic<std::thread::id>>();
  auto owner = std::make_shared<Owner>(ended_on);
  std::promise<void> stopped;
  ASSERT_TRUE(owner->runner.submit(
      [&] {
        owner->runner.stop();
        stopped.set_value();
      },
      owner));
  stopped.get_future().wait();
  // Stopped: later jobs are refused and dropped.
  EXPECT_FALSE(owner->runner.submit([] {}));
  // The owner's stop joins the command thread and lets go of what the
  // command kept alive.
  owner->runner.stop();
  owner.reset();
  EXPECT_EQ(ended_on->load(), std::this_thread::get_id());
}

TEST(CommandRunner, StopRunsTheQueuedJobsAndLetsGoOfTheirKeepAlivesOnTheStoppingThread) {
  CommandRunner runner;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(runner.submit([&, released] {
    started.set_value();
    released.wait();
  }));
  started.get_future().wait();
  auto ended_on = std::make_shared<std::atomic<std::thread::id>>();
  std::atomic<bool> ran{false};
  ASSERT_TRUE(runner.submit([&ran] { ran = true; }, std::make_shared<Owner>(ended_on)));
  std::thread stopper([&] { runner.stop(); });
  const std::thread::id stopper_id = stopper.get_id();
  release.set_value();
  stopper.join();
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(ended_on->load(), stopper_id);
  EXPECT_FALSE(runner.submit([] {}));
}

}  // namespace
}  // namespace ty::desktop::app
