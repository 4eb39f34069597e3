// Requests whose storage part runs on the write batches' thread, beside requests that
// write from their own threads in request scopes: each learns of its outcome only once
// its changes are committed, and the changes one drops take none of the others' with
// them.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sqlite_storage.hpp"
#include "ty/testing/temp_dir.hpp"
#include "write_batches.hpp"

namespace ty::server {
namespace {

// Display IDs stand for rows here: a device is visible to a read outside any scope
// only once committed.
std::string id_of(int thread, int i) {
  return "t" + std::to_string(thread) + "-" + std::to_string(i);
}

bool committed(Storage& storage, const std::string& id) {
  auto found = storage.find_device(id);
  return found && found->has_value();
}

TEST(WriteBatches, EachRequestLearnsOfItsOutcomeOnlyOnceCommittedBesideScopedWriters) {
  ty::testing::TempDir directory;
  auto opened = open_sqlite_storage(directory.path() / "server.db");
  ASSERT_TRUE(opened);
  Storage& storage = **opened;
  ASSERT_TRUE(storage.groups_requests());
  WriteBatches batches(storage);

  constexpr int kThreads = 8;  // the odd ones write in request scopes of their own
  constexpr int kEach = 120;   // a quarter of them dropped
  std::atomic<int> kept_unseen{0};
  std::atomic<int> dropped_seen{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = id_of(t, i);
        const bool keep = i % 4 != 0;
        const auto bind = [&storage, id] {
          auto bound = storage.bind_device(id, std::string(64, 'a'), 1);
          return bound && *bound == BindOutcome::Bound;
        };
        const auto check = [&, id, keep] {
          if (keep && !committed(storage, id)) ++kept_unseen;
          if (!keep && committed(storage, id)) ++dropped_seen;
        };
        if (t % 2 == 1) {
          auto scope = storage.begin_request();
          ASSERT_TRUE(scope && *scope);
          ASSERT_TRUE(bind());
          if (keep) {
            ASSERT_TRUE((*scope)->commit());
          }
          scope->reset();
          check();
          continue;
        }
        std::mutex mutex;
        std::condition_variable answered;
        bool done = false;
        batches.submit([&, keep] { return bind() && keep; },
                       [&](StorageResult<void> outcome) {
                         if (!outcome) ++failed;
                         check();
                         std::lock_guard lock(mutex);
                         done = true;
                         answered.notify_one();
                       });
        std::unique_lock lock(mutex);
        answered.wait(lock, [&] { return done; });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(kept_unseen.load(), 0);
  EXPECT_EQ(dropped_seen.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(committed(storage, id_of(t, i)), i % 4 != 0);
  }
}

TEST(WriteBatches, AfterStopARequestIsRefusedWithoutRunning) {
  ty::testing::TempDir directory;
  auto opened = open_sqlite_storage(directory.path() / "server.db");
  ASSERT_TRUE(opened);
  WriteBatches batches(**opened);
  batches.stop();
  bool ran = false;
  bool refused = false;
  batches.submit(
      [&] {
        ran = true;
        return true;
      },
      [&](StorageResult<void> outcome) { refused = !outcome; });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace ty::server
