#pragma once
// A thin RAII layer over the SQLite C interface: one connection, cached prepared
// statements, typed binding and reading, and scoped transactions. A connection is
// used by one thread at a time.
#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ty::server::sqlite {

struct DbError {
  std::string message;
};

// A prepared statement in use: bind by 1-based index, step, read columns.
// Resets and clears its bindings when it goes out of scope, so the cached
// statement is ready for the next user.
class Query {
 public:
  explicit Query(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query();

  Query& bind(int index, std::string_view text);
  Query& bind(int index, std::int64_t value);
  Query& bind_null(int index);
  Query& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Query& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Query& bind(int index, std::optional<std::string_view> text) {
    return text ? bind(index, *text) : bind_null(index);
  }
  // Binds the arguments to ?1, ?2, ... in order.
  template <typename... Args>
  Query& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // True when a row is ready, false when done; an error becomes DbError.
  std::expected<bool, DbError> step();
  // Runs to completion, ignoring rows.
  std::expected<void, DbError> run();

  std::string text(int column) const;
  std::int64_t integer(int column) const;
  bool is_null(int column) const;

 private:
  sqlite3_stmt* stmt_;
};

class Db {
 public:
  static std::expected<std::unique_ptr<Db>, DbError> open(const std::filesystem::path& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // A cached statement for this SQL text; the text must outlive the Db (a literal).
  std::expected<Query, DbError> query(const char* sql);
  std::expected<void, DbError> exec(const char* sql);
  // Prepares (cached), binds the arguments to ?1, ?2, ..., runs to completion and
  // returns the number of rows changed.
  template <typename... Args>
  std::expected<int, DbError> execute(const char* sql, const Args&... args) {
    auto q = query(sql);
    if (!q) return std::unexpected(q.error());
    if (auto ran = q->bind_all(args...).run(); !ran) return std::unexpected(ran.error());
    return changes();
  }
  int changes() const;
  // The rowid of the last row this connection inserted.
  std::int64_t last_insert_rowid() const;
  DbError error(std::string_view context) const;
  // True inside BEGIN ... COMMIT.
  bool in_transaction() const;
  sqlite3* handle() const { return handle_; }

 private:
  explicit Db(sqlite3* handle) : handle_(handle) {}
  sqlite3* handle_;
  std::map<const char*, sqlite3_stmt*> statements_;
};

// BEGIN IMMEDIATE on construction; rolls back unless commit() succeeded. Inside a
// transaction already begun it is a savepoint of it: commit() releases the savepoint
// and leaves the outer transaction to be committed.
class Transaction {
 public:
  static std::expected<Transaction, DbError> begin(Db& db);
  Transaction(Transaction&& other) noexcept : db_(other.db_), nested_(other.nested_) {
    other.db_ = nullptr;
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  std::expected<void, DbError> commit();

 private:
  Transaction(Db& db, bool nested) : db_(&db), nested_(nested) {}
  Db* db_;
  bool nested_;
};

}  // namespace ty::server::sqlite
