#pragma once
// The one connection of the database that writes, and the turns taken on it.
//
// A request's changes go into a group: one open transaction that the requests writing
// at about the same time share, each request's own changes a savepoint of it (so that
// one request can drop its changes alone). A request that ends while others wait for
// their turn leaves the group open for them and waits for its commit; the last one
// commits it for all. Every request of a group therefore learns of the commit that
// holds its changes before it answers, and a commit's cost (writing the log) is paid
// once per group instead of once per request.
//
// Its own connection keeps its page cache: nothing but this connection changes the
// database within one server.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>

#include "sqlite_db.hpp"

namespace ty::server::sqlite {

class SharedWriter {
 public:
  explicit SharedWriter(std::unique_ptr<Db> db) : db_(std::move(db)) {}
  SharedWriter(const SharedWriter&) = delete;
  SharedWriter& operator=(const SharedWriter&) = delete;

  // The connection, for the holder of a turn alone.
  Db& db() { return *db_; }

  // Waits for a turn. The lock is the turn; end it with one of the calls below.
  std::unique_lock<std::mutex> wait_turn();

  // A request's turn: joins the open group (or opens one) with a savepoint of its own.
  // On an error the turn has ended.
  std::expected<void, DbError> begin_request(std::unique_lock<std::mutex>& turn);
  // Ends a request's turn. Kept changes are committed when this returns without an
  // error (an error: they are lost); dropped ones are rolled back at once.
  std::expected<void, DbError> end_request(std::unique_lock<std::mutex>& turn, bool keep);

  // A turn outside any request: the open group is committed first, so the holder's
  // statements commit as they go. Ends by unlocking the turn.
  void begin_alone(std::unique_lock<std::mutex>& turn);

  // A turn for a batch: its holder runs several requests one after another, each
  // between begin_member() and end_member(), and commits them all with
  // commit_members(); the turn stays with the holder throughout. Requests that left
  // the group open for the next turn are committed with the batch.
  //
  // Opens the request's savepoint (and the group when none is open). On an error
  // nothing of the request is open.
  std::expected<void, DbError> begin_member();
  // Keeps the request's changes in the group (an error: they are dropped) or drops them.
  std::expected<void, DbError> end_member(bool keep);
  // Commits the group when it holds kept changes (a failure loses all of them) and
  // rolls back an empty one.
  std::expected<void, DbError> commit_members();

  // The most requests one group holds before it is committed even while others wait.
  static constexpr int kMaxGroup = 64;

 private:
  struct Outcome {
    bool failed = false;
    DbError error;
    int waiting = 0;  // members still to read it
  };

  // Commits the open group and tells its waiting members; the caller holds the turn.
  std::expected<void, DbError> commit_group();
  // Runs one statement of the turn's own (transactions and savepoints), prepared once.
  std::expected<void, DbError> run(const char* sql);
  // Leaves the group to the next turn's holder (who will commit it) and waits for it.
  std::expected<void, DbError> wait_for_commit(std::unique_lock<std::mutex>& turn);

  std::unique_ptr<Db> db_;
  std::mutex turn_mutex_;
  std::atomic<int> waiting_for_turn_{0};
  // Of the turn's holder: the group's transaction is open, with this many members.
  bool open_ = false;
  int members_ = 0;

  std::mutex outcome_mutex_;  // guards what follows
  std::condition_variable committed_;
  std::uint64_t group_ = 0;                    // number of the open (or next) group
  std::uint64_t finished_ = 0;                 // groups committed or failed: all those below this
  std::map<std::uint64_t, Outcome> outcomes_;  // of finished groups with waiting members
};

}  // namespace ty::server::sqlite
