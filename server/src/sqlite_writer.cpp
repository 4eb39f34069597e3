/*
 * Lets several requests share one SQLite transaction, tracking under the turn mutex whether it is
 * open and how many requests have kept changes in it. A request passes through wait_turn,
 * begin_request, its own statements and end_request, which commits the group or sleeps until a
 * later turn holder does. commit_group publishes the result under a second mutex, where sleepers
 * find it by group number. The batch calls take the same savepoint steps but leave the turn
 * locked.
 */
#include "sqlite_writer.hpp"

namespace ty::server::sqlite {

std::unique_lock<std::mutex> SharedWriter::wait_turn() {
  // Counted before blocking and uncounted only once the turn is held, so a holder that reads more
  // than zero knows another thread will take the turn next.
  waiting_for_turn_.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock turn(turn_mutex_);
  waiting_for_turn_.fetch_sub(1, std::memory_order_relaxed);
  return turn;
}

std::expected<void, DbError> SharedWriter::begin_request(std::unique_lock<std::mutex>& turn) {
  if (!open_) {
    if (auto begun = run("BEGIN IMMEDIATE"); !begun) {
      turn.unlock();
      return begun;
    }
    open_ = true;
  }
  if (auto saved = run("SAVEPOINT request"); !saved) {
    // The group stays for its other members; this request has nothing in it.
    if (members_ == 0) {
      (void)run("ROLLBACK");
      open_ = false;
      turn.unlock();
    } else if (waiting_for_turn_.load(std::memory_order_relaxed) > 0) {
      // A waiting thread inherits the open group; with none waiting it is committed below, or its
      // members would sleep on.
      turn.unlock();
    } else {
      (void)commit_group();
      turn.unlock();
    }
    return saved;
  }
  return {};
}

std::expected<void, DbError> SharedWriter::end_request(std::unique_lock<std::mutex>& turn,
                                                       bool keep) {
  std::expected<void, DbError> kept;
  if (keep) kept = run("RELEASE request");
  if (keep && kept) {
    ++members_;
  } else {
    (void)run("ROLLBACK TO request");
    (void)run("RELEASE request");
  }
  if (members_ == 0) {
    // Nothing of anyone's to keep.
    (void)run("ROLLBACK");
    open_ = false;
    turn.unlock();
    return kept;
  }
  const bool others_wait = waiting_for_turn_.load(std::memory_order_relaxed) > 0;
  if (!keep || !kept) {
    // Nothing of this request's is in the group; it goes on for its members.
    if (!others_wait) (void)commit_group();
    turn.unlock();
    return kept;
  }
  // With others waiting, the 63rd member sleeps but the 64th commits.
  if (others_wait && members_ < kMaxGroup) return wait_for_commit(turn);
  auto committed = commit_group();
  turn.unlock();
  return committed;
}

void SharedWriter::begin_alone(std::unique_lock<std::mutex>&) {
  if (open_) (void)commit_group();
}

std::expected<void, DbError> SharedWriter::begin_member() {
  if (!open_) {
    if (auto begun = run("BEGIN IMMEDIATE"); !begun) return begun;
    open_ = true;
  }
  if (auto saved = run("SAVEPOINT request"); !saved) {
    if (members_ == 0) {
      (void)run("ROLLBACK");
      open_ = false;
    }
    return saved;
  }
  return {};
}

std::expected<void, DbError> SharedWriter::end_member(bool keep) {
  std::expected<void, DbError> kept;
  if (keep) kept = run("RELEASE request");
  if (keep && kept) {
    // kMaxGroup is not checked here, so a batch can exceed it.
    ++members_;
    return kept;
  }
  (void)run("ROLLBACK TO request");
  (void)run("RELEASE request");
  return kept;
}

std::expected<void, DbError> SharedWriter::commit_members() {
  if (!open_) return {};
  if (members_ == 0) {
    (void)run("ROLLBACK");
    open_ = false;
    return {};
  }
  return commit_group();
}

std::expected<void, DbError> SharedWriter::run(const char* sql) {
  auto ran = db_->execute(sql);
  if (!ran) return std::unexpected(ran.error());
  return {};
}

std::expected<void, DbError> SharedWriter::commit_group() {
  auto committed = run("COMMIT");
  if (!committed) (void)run("ROLLBACK");
  open_ = false;
  members_ = 0;
  {
    std::lock_guard lock(outcome_mutex_);
    // An entry exists only when a member waits; the committing caller gets the error as the return
    // value.
    if (auto found = outcomes_.find(group_); found != outcomes_.end() && !committed) {
      found->second.failed = true;
      found->second.error = committed.error();
    }
    // Finishing group 5 sets both to 6, which releases waiters whose number is 5.
    finished_ = ++group_;
  }
  committed_.notify_all();
  return committed;
}

std::expected<void, DbError> SharedWriter::wait_for_commit(std::unique_lock<std::mutex>& turn) {
  std::unique_lock lock(outcome_mutex_);
  const std::uint64_t mine = group_;
  // Registered while the turn is held: commit_group cannot run before the entry exists to receive
  // a failure.
  ++outcomes_[mine].waiting;
  lock.unlock();
  // Whoever waits for the turn now takes it with the group still open and commits it,
  // or leaves it in turn to one who waits then.
  turn.unlock();
  lock.lock();
  committed_.wait(lock, [&] { return finished_ > mine; });
  auto found = outcomes_.find(mine);
  std::expected<void, DbError> result;
  if (found->second.failed) result = std::unexpected(found->second.error);
  // The last reader removes the entry.
  if (--found->second.waiting == 0) outcomes_.erase(found);
  return result;
}

}  // namespace ty::server::sqlite
