// The bounds around password checks: the hashing pool's global limit and the back-off
// per operator name and client address.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

#include "login_backoff.hpp"
#include "work_pool.hpp"

namespace ty::server {
namespace {

using namespace std::chrono_literals;

// Checks two limits on login work: a WorkPool with one thread and one queue slot refuses a third
// job, and LoginBackoff delays a name and address pair after repeated failures. The pool test
// holds its worker on a latch, and the back-off tests pass in their own time points, so neither
// relies on sleeping.
TEST(WorkPool, RefusesWorkBeyondItsThreadsAndQueueAndRunsTheRest) {
  WorkPool pool(1, 1, "test-pool");
  std::latch release(1);
  std::atomic<int> done{0};
  std::promise<void> started;
  ASSERT_TRUE(pool.submit([&] {
    started.set_value();
    release.wait();
    ++done;
  }));
  // Without this wait the first job could still sit in the single queue slot, and the next submit
  // might be refused.
  started.get_future().wait();
  std::promise<void> queued_ran;
  EXPECT_TRUE(pool.submit([&] {  // waits in the queue
    ++done;
    queued_ran.set_value();
  }));
  EXPECT_FALSE(pool.submit([&] { ++done; }));  // one running, one waiting: full
  release.count_down();
  queued_ran.get_future().wait();
  pool.stop();
  EXPECT_EQ(done.load(), 2);
  EXPECT_FALSE(pool.submit([] {}));  // stopped
}

TEST(LoginBackoff, WaitsGrowAfterTheFreeFailuresAndStayPerNameAndAddress) {
  LoginBackoff backoff(LoginBackoffSettings{3, 30s, 5min, 100});
  const auto t0 = LoginBackoff::Clock::time_point{} + 1h;
  struct Step {
    int failure;
    std::chrono::seconds wait;  // 0: may try at once
  };
  // The threshold is 3, the first wait 30 s and the cap 5 min: failure 3 gives 30, then 60, 120
  // and 240; the next doubling would be 480 and is cut to 300.
  for (const Step& step : {Step{1, 0s}, Step{2, 0s}, Step{3, 30s}, Step{4, 60s}, Step{5, 120s},
                           Step{6, 240s}, Step{7, 300s}, Step{8, 300s}}) {
    backoff.record_failure("op", "10.0.0.1", t0);
    const auto wait = backoff.waiting("op", "10.0.0.1", t0);
    EXPECT_EQ(wait.value_or(0s), step.wait) << step.failure;
  }
  EXPECT_FALSE(backoff.waiting("op", "10.0.0.2", t0));     // another address
  EXPECT_FALSE(backoff.waiting("other", "10.0.0.1", t0));  // another name
  EXPECT_FALSE(backoff.waiting("op", "10.0.0.1", t0 + 301s));
  backoff.record_success("op", "10.0.0.1");
  backoff.record_failure("op", "10.0.0.1", t0);
  EXPECT_FALSE(backoff.waiting("op", "10.0.0.1", t0));  // counting starts again
}

TEST(LoginBackoff, AFullTableForgetsTheOldestFailures) {
  LoginBackoff backoff(LoginBackoffSettings{1, 30s, 5min, 2});
  const auto t0 = LoginBackoff::Clock::time_point{} + 1h;
  backoff.record_failure("a", "x", t0);
  backoff.record_failure("b", "x", t0);
  // The table holds two entries and all three failures carry t0, so the order of recording decides
  // which one goes.
  backoff.record_failure("c", "x", t0);
  EXPECT_FALSE(backoff.waiting("a", "x", t0));
  EXPECT_TRUE(backoff.waiting("b", "x", t0));
  EXPECT_TRUE(backoff.waiting("c", "x", t0));
}

}  // namespace
}  // namespace ty::server
