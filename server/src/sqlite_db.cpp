/*
 * Wraps one SQLite connection with its statements and transactions. Db::query prepares each
 * statement once and lends it out as a Query, which hands it back reset; two live Query objects
 * for the same SQL pointer would therefore share bindings and position. Transaction sends its
 * commands through Db::exec, and failures return as DbError with SQLite's message.
 */
#include "sqlite_db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace ty::server::sqlite {

// Both calls are needed: a reset ends the statement's hold on the database but keeps the bound
// values.
Query::~Query() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Query& Query::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go before step().
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Query& Query::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Query& Query::bind_null(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

std::expected<bool, DbError> Query::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(
      DbError{std::string("sqlite step: ") + sqlite3_errmsg(sqlite3_db_handle(stmt_))});
}

std::expected<void, DbError> Query::run() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

std::string Query::text(int column) const {
  // The text is fetched before its size because fetching may convert the value, and the size must
  // be that of the converted form. NULL reads as an empty string; is_null tells the two apart.
  const auto* data = sqlite3_column_text(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  return data ? std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size))
              : std::string();
}

std::int64_t Query::integer(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

bool Query::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::expected<std::unique_ptr<Db>, DbError> Db::open(const std::filesystem::path& path) {
  // The database holds password hashes and session state: owner-only from the start
  // (SQLite gives its -wal and -shm files the mode of the database file).
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
      return std::unexpected(
          DbError{"create " + path.parent_path().string() + ": " + ec.message()});
  }
  if (const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) {
    ::close(fd);
  } else {
    return std::unexpected(DbError{"open " + path.string() + ": " +
                                   std::error_code(errno, std::generic_category()).message()});
  }
  // SQLite counts the memory it holds behind one lock for the whole process, taken on
  // every allocation; nothing here reads the count. Only possible before its first use.
  static const bool uncounted = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)uncounted;
  sqlite3* handle = nullptr;
  // NOMUTEX leaves the connection without a lock of its own, hence the rule of one thread at a
  // time.
  const int rc =
      sqlite3_open_v2(path.c_str(), &handle,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed;
    // it is null when SQLite could not allocate one.
    std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close_v2(handle);
    return std::unexpected(DbError{"open " + path.string() + ": " + message});
  }
  // A statement that meets another connection's lock retries for up to 5 seconds before it fails
  // as busy.
  sqlite3_busy_timeout(handle, 5000);
  return std::unique_ptr<Db>(new Db(handle));
}

Db::~Db() {
  // Statements go first: sqlite3_close_v2 keeps a connection alive while any of them remains.
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close_v2(handle_);
}

std::expected<Query, DbError> Db::query(const char* sql) {
  // The key is the pointer, not the characters: equal text at another address is prepared again.
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(handle_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
        SQLITE_OK) {
      return std::unexpected(error("prepare"));
    }
    it = statements_.emplace(sql, stmt).first;
  }
  // Built in place because a Query can be neither copied nor moved.
  return std::expected<Query, DbError>(std::in_place, it->second);
}

std::expected<void, DbError> Db::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(handle_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    DbError err{std::string("sqlite exec: ") + (message ? message : "unknown error")};
    sqlite3_free(message);
    return std::unexpected(std::move(err));
  }
  return {};
}

int Db::changes() const {
  return sqlite3_changes(handle_);
}

std::int64_t Db::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(handle_);
}

bool Db::in_transaction() const {
  return sqlite3_get_autocommit(handle_) == 0;
}

DbError Db::error(std::string_view context) const {
  return DbError{std::string(context) + ": " + sqlite3_errmsg(handle_)};
}

std::expected<Transaction, DbError> Transaction::begin(Db& db) {
  const bool nested = db.in_transaction();
  // IMMEDIATE takes the write lock now, so a busy database shows here and not midway through the
  // work. Nested savepoints can share one name because SQLite picks the innermost.
  auto rc = db.exec(nested ? "SAVEPOINT step" : "BEGIN IMMEDIATE");
  if (!rc) return std::unexpected(rc.error());
  return Transaction(db, nested);
}

Transaction::~Transaction() {
  if (!db_) return;
  // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then removes it.
  if (nested_) {
    (void)db_->exec("ROLLBACK TO step");
    (void)db_->exec("RELEASE step");
  } else {
    (void)db_->exec("ROLLBACK");
  }
}

std::expected<void, DbError> Transaction::commit() {
  auto rc = db_->exec(nested_ ? "RELEASE step" : "COMMIT");
  // Cleared only on success, so that after a failed commit the destructor still rolls back.
  if (rc) db_ = nullptr;
  return rc;
}

}  // namespace ty::server::sqlite
