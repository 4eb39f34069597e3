/*
 * Checks a mutex that owns its value and lends it out through a guard. lock() returns a result
 * that has to be tested first: once an exception has passed through a held guard the mutex is
 * poisoned, and later calls give an error instead of a guard. The tests cover counting from
 * several threads, lasting poisoning, and exceptions nearby that must not poison.
 */
#include "ty/core/guarded_mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace {

using ty::core::GuardedMutex;

struct State {
  int counter = 0;
  std::string status;
};

TEST(GuardedMutex, GuardsTheValueAcrossThreads) {
  GuardedMutex<State> state;
  std::thread workers[4];
  for (auto& worker : workers) {
    worker = std::thread([&] {
      for (int i = 0; i < 1000; ++i) {
        // The guard dies at the end of each round, so the threads compete for the lock 1000 times
        // each; 4 threads give the 4000 expected below.
        auto guard = state.lock();
        ASSERT_TRUE(guard);
        ++(*guard)->counter;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(state.lock().value()->counter, 4000);
  EXPECT_FALSE(state.is_poisoned());
}

TEST(GuardedMutex, ExceptionWhileLockedPoisonsForEveryone) {
  GuardedMutex<State> state;
  std::thread failing([&] {
    // The guard is inside the try block, so unwinding destroys it. The catch must stay in the
    // thread, as an exception leaving it would end the process.
    try {
      auto guard = state.lock();
      guard.value()->status = "half";
      throw std::runtime_error("failure inside");
    } catch (const std::runtime_error&) {
    }
  });
  failing.join();
  EXPECT_TRUE(state.is_poisoned());
  auto again = state.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "poisoned lock: another task failed inside");
  EXPECT_FALSE(state.lock());  // stays poisoned
}

// Locks the mutex from a destructor, which may run while an exception unwinds.
struct LocksOnDestruction {
  GuardedMutex<int>& mutex;
  ~LocksOnDestruction() {
    if (auto guard = mutex.lock()) ++**guard;
  }
};

TEST(GuardedMutex, OnlyExceptionsThroughTheGuardPoison) {
  GuardedMutex<int> mutex(0);
  {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard);
    try {
      throw std::runtime_error("handled while locked");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(mutex.is_poisoned());

  // A guard made and released during unwinding saw no exception of its own.
  try {
    LocksOnDestruction locker{mutex};
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mutex.is_poisoned());
  EXPECT_EQ(**mutex.lock(), 1);

  // A guard moved out of its scope is released normally.
  auto take = [&] { return std::move(mutex.lock().value()); };
  {
    auto moved = take();
    *moved = 5;
  }
  EXPECT_FALSE(mutex.is_poisoned());
  EXPECT_EQ(**mutex.lock(), 5);
}

}  // namespace
