#pragma once
// The connections of one SQLite database in WAL mode: readers are lent to one thread
// at a time, so that they never wait for one another; every write goes through the
// one writer, in turns (SQLite lets one write at a time; waiting on a mutex is cheaper
// than its busy-wait). Committing never checkpoints: a thread of the pool's own copies
// the write-ahead log back into the database once it has grown.
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sqlite_db.hpp"
#include "sqlite_writer.hpp"

namespace ty::server::sqlite {

class ConnectionPool {
 public:
  // Opens the first connection (the database is made on first use) and starts the
  // checkpoint thread.
  static std::expected<std::unique_ptr<ConnectionPool>, DbError> open(
      const std::filesystem::path& path);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A connection for the holder alone until it goes out of scope.
  class Lease {
   public:
    Lease(ConnectionPool& pool, std::unique_ptr<Db> db) : pool_(&pool), db_(std::move(db)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    ~Lease();
    Db& db() const { return *db_; }

   private:
    ConnectionPool* pool_;
    std::unique_ptr<Db> db_;
  };

  std::expected<Lease, DbError> lease();

  SharedWriter& writer() { return *writer_; }

  // Write-ahead log pages past which the checkpoint thread is woken.
  static constexpr int kCheckpointPages = 1000;

 private:
  explicit ConnectionPool(std::filesystem::path path) : path_(std::move(path)) {}
  std::expected<std::unique_ptr<Db>, DbError> connect();
  void give_back(std::unique_ptr<Db> db);
  void checkpoint_loop(std::unique_ptr<Db> db);
  static int on_commit(void* pool, sqlite3* handle, const char* name, int pages);

  const std::filesystem::path path_;
  std::mutex mutex_;  // guards idle_ and the checkpoint thread's state
  std::vector<std::unique_ptr<Db>> idle_;
  std::unique_ptr<SharedWriter> writer_;
  std::condition_variable wake_;
  bool checkpoint_due_ = false;
  bool stopping_ = false;
  std::thread checkpointer_;
};

}  // namespace ty::server::sqlite
