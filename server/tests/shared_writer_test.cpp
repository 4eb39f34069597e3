// Requests writing at the same time through the database's one writer: each goes on
// only once its changes are committed, and the changes a request drops take none of
// the others' with them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sqlite_pool.hpp"
#include "ty/testing/temp_dir.hpp"

namespace ty::server::sqlite {
namespace {

// Another connection sees committed rows only.
bool committed(Db& reader, std::int64_t id) {
  auto query = reader.query("SELECT 1 FROM items WHERE id = ?1");
  if (!query) return false;
  auto row = query->bind(1, id).step();
  return row && *row;
}

TEST(SharedWriter, RequestsGoOnOnlyOnceTheirChangesAreCommittedAndDroppedOnesStayOut) {
  ty::testing::TempDir directory;
  auto pool = ConnectionPool::open(directory.path() / "items.db");
  ASSERT_TRUE(pool);
  SharedWriter& writer = (*pool)->writer();
  {
    auto turn = writer.wait_turn();
    writer.begin_alone(turn);
    ASSERT_TRUE(writer.db().exec("CREATE TABLE items(id INTEGER PRIMARY KEY)"));
  }

  constexpr int kThreads = 8;
  constexpr int kEach = 160;  // a quarter of them dropped
  std::atomic<int> kept_unseen{0};
  std::atomic<int> dropped_seen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto reader = (*pool)->lease();
      ASSERT_TRUE(reader);
      for (int i = 0; i < kEach; ++i) {
        const std::int64_t id = std::int64_t{t} * kEach + i;
        const bool keep = i % 4 != 0;
        auto turn = writer.wait_turn();
        ASSERT_TRUE(writer.begin_request(turn));
        ASSERT_TRUE(writer.db().execute("INSERT INTO items(id) VALUES(?1)", id));
        ASSERT_TRUE(writer.end_request(turn, keep));
        ASSERT_FALSE(turn.owns_lock());
        if (keep && !committed(reader->db(), id)) ++kept_unseen;
        if (!keep && committed(reader->db(), id)) ++dropped_seen;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(kept_unseen.load(), 0);
  EXPECT_EQ(dropped_seen.load(), 0);

  auto reader = (*pool)->lease();
  ASSERT_TRUE(reader);
  auto count = reader->db().query("SELECT COUNT(*) FROM items");
  ASSERT_TRUE(count);
  ASSERT_TRUE(count->step());
  EXPECT_EQ(count->integer(0), kThreads * kEach * 3 / 4);
}

}  // namespace
}  // namespace ty::server::sqlite
