#include "sqlite_pool.hpp"

#include <chrono>

#include "ty/core/logging/log.hpp"
#include "ty/core/thread_name.hpp"

namespace ty::server::sqlite {

std::expected<std::unique_ptr<ConnectionPool>, DbError> ConnectionPool::open(
    const std::filesystem::path& path) {
  std::unique_ptr<ConnectionPool> pool(new ConnectionPool(path));
  auto first = pool->connect();
  if (!first) return std::unexpected(first.error());
  // The checkpoint thread has a connection of its own.
  auto checkpointing = pool->connect();
  if (!checkpointing) return std::unexpected(checkpointing.error());
  pool->idle_.push_back(std::move(*first));
  auto writing = pool->connect();
  if (!writing) return std::unexpected(writing.error());
  // Every write goes through this connection: a page cache of 32 MiB keeps the pages it
  // changes (nonces land all over their index) instead of reading them again.
  if (auto cache = (*writing)->exec("PRAGMA cache_size=-32768"); !cache) {
    return std::unexpected(cache.error());
  }
  pool->writer_ = std::make_unique<SharedWriter>(std::move(*writing));
  pool->checkpointer_ = std::thread([raw = pool.get(), db = std::move(*checkpointing)]() mutable {
    raw->checkpoint_loop(std::move(db));
  });
  return pool;
}

ConnectionPool::~ConnectionPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (checkpointer_.joinable()) checkpointer_.join();
  idle_.clear();
}

std::expected<std::unique_ptr<Db>, DbError> ConnectionPool::connect() {
  auto db = Db::open(path_);
  if (!db) return std::unexpected(db.error());
  // WAL mode is a property of the file; synchronous is one of each connection. In WAL
  // mode NORMAL makes a commit durable once its log frames are written: it survives
  // the process's crash; the log is synced to disk at each checkpoint.
  if (auto wal = (*db)->exec("PRAGMA journal_mode=WAL"); !wal) return std::unexpected(wal.error());
  if (auto sync = (*db)->exec("PRAGMA synchronous=NORMAL"); !sync) {
    return std::unexpected(sync.error());
  }
  // Replaces SQLite's automatic checkpoint, which would run inside a request's commit.
  sqlite3_wal_hook((*db)->handle(), &ConnectionPool::on_commit, this);
  return db;
}

int ConnectionPool::on_commit(void* pool, sqlite3*, const char*, int pages) {
  if (pages >= kCheckpointPages) {
    auto* self = static_cast<ConnectionPool*>(pool);
    {
      std::lock_guard lock(self->mutex_);
      self->checkpoint_due_ = true;
    }
    self->wake_.notify_one();
  }
  return SQLITE_OK;
}

std::expected<ConnectionPool::Lease, DbError> ConnectionPool::lease() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto db = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(db));
    }
  }
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  return Lease(*this, std::move(*db));
}

void ConnectionPool::give_back(std::unique_ptr<Db> db) {
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(db));
}

ConnectionPool::Lease::~Lease() {
  if (db_) pool_->give_back(std::move(db_));
}

void ConnectionPool::checkpoint_loop(std::unique_ptr<Db> db) {
  (void)core::set_current_thread_name("ty-db-checkpoint");
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Also now and then, for a log that grew without crossing the mark in one commit.
    wake_.wait_for(lock, std::chrono::seconds(5), [this] { return stopping_ || checkpoint_due_; });
    if (stopping_) break;
    checkpoint_due_ = false;
    lock.unlock();
    int log_pages = 0;
    int copied = 0;
    // Passive: copies what no reader still needs, never waits for readers or writers.
    const int rc = sqlite3_wal_checkpoint_v2(db->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                             &log_pages, &copied);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      core::log_warn("ty_server::storage", "checkpoint failed",
                     {{"error", std::string(sqlite3_errmsg(db->handle()))}});
    }
    lock.lock();
  }
}

}  // namespace ty::server::sqlite
