/*
 * Stores the server's devices, operators, requests, sessions, channel envelopes and proof nonces
 * in one SQLite database. Each storage call first asks use() for a connection: reads run on a
 * pooled one, while changes need a turn on the pool's single writer. A request scope, found
 * through a thread-local pointer, makes several calls share that turn and one outcome. Proof
 * nonces are looked up through an in-memory index that stands beside the table, so whoever uses it
 * must hold the writer's turn. Opening runs the migrations first and then fills the index.
 */
#include "sqlite_storage.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "nonce_index.hpp"
#include "sqlite_db.hpp"
#include "sqlite_pool.hpp"
#include "ty/core/logging/log.hpp"

namespace ty::server {
namespace {

using sqlite::ConnectionPool;
using sqlite::Db;
using sqlite::DbError;
using sqlite::Query;
using sqlite::Transaction;

// Each entry moves the schema from version i to i + 1.
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE devices(
  display_id TEXT PRIMARY KEY,
  public_key_hex TEXT NOT NULL,
  device_name TEXT NOT NULL DEFAULT '',
  os_name TEXT NOT NULL DEFAULT '',
  app_version TEXT NOT NULL DEFAULT '',
  first_seen_ms INTEGER NOT NULL,
  last_seen_ms INTEGER NOT NULL);
CREATE TABLE proof_nonces(
  public_key_hex TEXT NOT NULL,
  nonce_hex TEXT NOT NULL,
  body_digest TEXT NOT NULL,
  seen_ms INTEGER NOT NULL,
  answer_status INTEGER,
  answer_body TEXT,
  PRIMARY KEY(public_key_hex, nonce_hex));
CREATE INDEX proof_nonces_seen ON proof_nonces(seen_ms);
CREATE TABLE operators(
  name TEXT PRIMARY KEY,
  password_hash TEXT NOT NULL,
  failed_logins INTEGER NOT NULL DEFAULT 0,
  locked_until_ms INTEGER NOT NULL DEFAULT 0,
  created_ms INTEGER NOT NULL);
CREATE TABLE operator_tokens(
  token_digest TEXT PRIMARY KEY,
  operator_name TEXT NOT NULL,
  expires_ms INTEGER NOT NULL);
CREATE TABLE requests(
  request_id TEXT PRIMARY KEY,
  display_id TEXT NOT NULL,
  viewer_label TEXT NOT NULL,
  operator_name TEXT NOT NULL,
  claim_digest TEXT NOT NULL,
  status TEXT NOT NULL,
  created_ms INTEGER NOT NULL,
  expires_ms INTEGER NOT NULL,
  session_id TEXT NOT NULL DEFAULT '');
CREATE UNIQUE INDEX requests_one_pending ON requests(display_id) WHERE status = 'pending';
CREATE TABLE sessions(
  session_id TEXT PRIMARY KEY,
  request_id TEXT NOT NULL,
  display_id TEXT NOT NULL,
  permissions INTEGER NOT NULL,
  created_ms INTEGER NOT NULL,
  expires_ms INTEGER NOT NULL,
  closed INTEGER NOT NULL DEFAULT 0,
  session_token TEXT NOT NULL,
  token_digest TEXT NOT NULL,
  token_expires_ms INTEGER NOT NULL,
  token_used INTEGER NOT NULL DEFAULT 0,
  client_ticket_digest TEXT NOT NULL,
  viewer_ticket_digest TEXT NOT NULL DEFAULT '',
  client_public_hex TEXT NOT NULL DEFAULT '',
  viewer_public_hex TEXT NOT NULL DEFAULT '');
CREATE INDEX sessions_device_open ON sessions(display_id) WHERE closed = 0;
CREATE TABLE session_events(
  id INTEGER PRIMARY KEY,
  session_id TEXT NOT NULL,
  action TEXT NOT NULL,
  detail TEXT NOT NULL,
  created_ms INTEGER NOT NULL);
CREATE INDEX session_events_session ON session_events(session_id);
)sql",
    // Sealed channel messages, kept per session and sender direction until the
    // session is over.
    R"sql(
CREATE TABLE channel_envelopes(
  session_id TEXT NOT NULL,
  direction TEXT NOT NULL,
  seq INTEGER NOT NULL,
  nonce_hex TEXT NOT NULL,
  ciphertext_hex TEXT NOT NULL,
  created_ms INTEGER NOT NULL,
  PRIMARY KEY(session_id, direction, seq));
)sql",
    // What each direction of a session holds, for its quota.
    R"sql(
CREATE TABLE envelope_usage(
  session_id TEXT NOT NULL,
  direction TEXT NOT NULL,
  count INTEGER NOT NULL,
  hex_bytes INTEGER NOT NULL,
  PRIMARY KEY(session_id, direction));
INSERT INTO envelope_usage(session_id, direction, count, hex_bytes)
  SELECT session_id, direction, COUNT(*), SUM(LENGTH(nonce_hex) + LENGTH(ciphertext_hex))
  FROM channel_envelopes GROUP BY session_id, direction;
)sql",
    // Proof nonces in the order they come, without an index on key and nonce: the
    // server finds them through its NonceIndex, so a claim appends to the table's end
    // instead of changing a random page of an index.
    R"sql(
CREATE TABLE proof_nonces_in_order(
  id INTEGER PRIMARY KEY,
  public_key_hex TEXT NOT NULL,
  nonce_hex TEXT NOT NULL,
  body_digest TEXT NOT NULL,
  seen_ms INTEGER NOT NULL,
  answer_status INTEGER,
  answer_body TEXT);
INSERT INTO proof_nonces_in_order(public_key_hex, nonce_hex, body_digest, seen_ms,
                                  answer_status, answer_body)
  SELECT public_key_hex, nonce_hex, body_digest, seen_ms, answer_status, answer_body
  FROM proof_nonces ORDER BY seen_ms;
DROP TABLE proof_nonces;
ALTER TABLE proof_nonces_in_order RENAME TO proof_nonces;
CREATE INDEX proof_nonces_seen ON proof_nonces(seen_ms);
)sql",
    // Old nonces are pruned by a range of rowids from the table's start.
    R"sql(
DROP INDEX proof_nonces_seen;
)sql",
};

// Sessions keep their permissions as one integer, bit i for flag i in declaration order.
std::int64_t permission_bits(const ty::protocol::Permissions& permissions) {
  // Builds the stored integer from the field table: with only flags 0 and 2 set, the result is 1 |
  // 4 = 5. A flag's bit is its position in kPermissionFields, so reordering or removing an entry
  // there would change the meaning of sessions already stored; a new flag belongs at the end.
  std::int64_t bits = 0;
  int i = 0;
  for (const auto& field : ty::protocol::kPermissionFields) {
    if (permissions.*field.member) bits |= std::int64_t{1} << i;
    ++i;
  }
  return bits;
}

// The inverse of permission_bits. For 5, shifting by 0, 1 and 2 and masking with 1 gives on, off,
// on. Bits beyond the known fields are ignored, and a field added since the row was written reads
// as off.
ty::protocol::Permissions permissions_from_bits(std::int64_t bits) {
  ty::protocol::Permissions permissions;
  int i = 0;
  for (const auto& field : ty::protocol::kPermissionFields) {
    permissions.*field.member = ((bits >> i) & 1) != 0;
    ++i;
  }
  return permissions;
}

// Keeps only the message of a database error, so callers of the storage see no SQLite types.
StorageError to_storage(const DbError& e) {
  return StorageError{e.message};
}

// Returns from the enclosing function when a database step fails. The function must return a
// StorageResult, and inside a lambda the return would leave only the lambda.
#define TRY_DB(expr)                                                              \
  do {                                                                            \
    if (auto ok_ = (expr); !ok_) return std::unexpected(to_storage(ok_.error())); \
  } while (0)

// Declares `db_`, the connection this call works on: the request scope's when one is
// open on this thread, else one lent from the pool for the call. USE_WRITE also
// makes the call a writer (see Use::write) before its first statement; from then on
// `db_` is the pool's writer.
#define USE_READ()                                            \
  auto use_ = this->use();                                    \
  if (!use_) return std::unexpected(std::move(use_.error())); \
  Db* db_ = &use_->db()

// The call's Use is declared before any Transaction in the same function, so it is destroyed after
// it. A call alone therefore still has its turn on the writer while its transaction ends.
#define USE_WRITE() \
  USE_READ();       \
  BECOME_WRITER()

// db_ has to be fetched again after write(), because the call moves from the leased connection to
// the writer. A Query obtained before this point still belongs to the old connection and must not
// be stepped as part of the change.
#define BECOME_WRITER()       \
  TRY_STORAGE(use_->write()); \
  db_ = &use_->db()

// Like TRY_DB, for steps that already give a StorageError and need no conversion.
#define TRY_STORAGE(expr)                                             \
  do {                                                                \
    if (auto ok_ = (expr); !ok_) return std::unexpected(ok_.error()); \
  } while (0)

// Declares `Query& name` for a cached statement, or returns its error.
#define QUERY(name, sql)                                               \
  auto name##_q = db_->query(sql);                                     \
  if (!name##_q) return std::unexpected(to_storage(name##_q.error())); \
  Query& name = *name##_q

// The order of these columns is a contract with read_request, which fetches them by position from
// 0 to 8. Change both together.
constexpr const char* kRequestColumns =
    "request_id, display_id, viewer_label, operator_name, claim_digest, status, created_ms, "
    "expires_ms, session_id";

// Expects a query that selects exactly kRequestColumns and is standing on a row.
RequestRecord read_request(const Query& q) {
  RequestRecord r;
  r.request_id = q.text(0);
  r.display_id = q.text(1);
  r.viewer_label = q.text(2);
  r.operator_name = q.text(3);
  r.claim_digest = q.text(4);
  r.status = q.text(5);
  r.created_ms = q.integer(6);
  r.expires_ms = q.integer(7);
  r.session_id = q.text(8);
  return r;
}

// Declared early because ScopeState needs a pointer to the storage that owns it.
class SqliteStorage;

// A nonce a request claimed whose row is not written yet: it is written together with
// the request's answer (one insert instead of an insert and an update), or without an
// answer when the request keeps its changes before giving one. Nothing else writes
// meanwhile: the request holds the writer's turn.
struct PendingClaim {
  std::string public_key_hex;
  std::string nonce_hex;
  std::string body_digest;
  std::int64_t seen_ms = 0;
  // Kept from the look-up so that the index entry can be added later without hashing the key and
  // nonce again.
  std::uint64_t fingerprint = 0;
};

// The request scope open on this thread, if any.
struct ScopeState {
  // Tells use() which storage the scope belongs to: calls on another storage on the same thread
  // pass over this scope.
  SqliteStorage* owner = nullptr;
  std::optional<ConnectionPool::Lease> lease;  // for reading until the first change
  sqlite::SharedWriter* writer = nullptr;
  std::unique_lock<std::mutex> turn;  // on the writer, from the first change to the end
  // The scope that was current when this one opened. It becomes current again when this one ends,
  // so nested scopes form a stack.
  ScopeState* outer = nullptr;
  // At most one claim waits here. A second, different nonce claimed in the same scope first forces
  // this one into the table.
  std::optional<PendingClaim> pending_claim;
  bool writing() const { return turn.owns_lock(); }
};
// Scopes are found by thread, so the calls meant to join a scope must run on the thread that
// opened it, and the scope must end there too.
thread_local ScopeState* t_scope = nullptr;

// The connection one storage call works on, and whether it writes.
class Use {
 public:
  // With a scope, the lease is empty and the scope's own connection is used; without one, the
  // lease must hold a connection, since db() dereferences it until write() is called.
  Use(ScopeState* scope, std::optional<ConnectionPool::Lease> lease, sqlite::SharedWriter& writer)
      : scope_(scope), lease_(std::move(lease)), writer_(&writer) {}

  // The request scope the call runs in; none for a call alone.
  ScopeState* scope() const { return scope_; }

  // Picks the connection afresh at each call. Reads before the first change go to the lease and
  // need no turn; once the turn is held they go to the writer, so that a request sees its own
  // uncommitted changes. A scope from run_grouped has no lease, which works because it holds the
  // turn from the start.
  Db& db() {
    if (scope_) return scope_->writing() ? writer_->db() : scope_->lease->db();
    return turn_.owns_lock() ? writer_->db() : lease_->db();
  }

  // Called before a call's first change. In a scope, the scope takes its turn on the
  // writer (once) and keeps it until the scope ends; its changes join the writer's
  // group (see SharedWriter). Alone, the call has the writer until it returns and its
  // statements commit as they go.
  StorageResult<void> write() {
    // Can be called repeatedly: once the turn is owned, the call returns without waiting. Waiting
    // a second time would block the thread on a mutex it already holds.
    if (!scope_) {
      if (!turn_.owns_lock()) {
        turn_ = writer_->wait_turn();
        writer_->begin_alone(turn_);
      }
      return {};
    }
    if (scope_->writing()) return {};
    scope_->turn = writer_->wait_turn();
    if (auto begun = writer_->begin_request(scope_->turn); !begun) {
      return std::unexpected(StorageError{begun.error().message});
    }
    return {};
  }

 private:
  ScopeState* scope_;
  std::optional<ConnectionPool::Lease> lease_;
  sqlite::SharedWriter* writer_;
  std::unique_lock<std::mutex> turn_;
};

// Every change made on this thread while it is open goes into one transaction,
// committed by commit(), or rolled back when it ends without.
class SqliteRequestScope final : public RequestScope {
 public:
  // Publishes the address of state_ as the thread's current scope, so the object has to stay where
  // it was built until it is destroyed. The storage must outlive it, since both the owner and the
  // writer are reached by plain pointers.
  SqliteRequestScope(SqliteStorage* owner, ConnectionPool::Lease lease,
                     sqlite::SharedWriter& writer) {
    state_.owner = owner;
    state_.lease.emplace(std::move(lease));
    state_.writer = &writer;
    state_.outer = t_scope;
    t_scope = &state_;
  }
  ~SqliteRequestScope() override {
    // Rolls back only if the turn is still held. A scope that made no change has nothing to undo,
    // and a claim still pending is simply forgotten with it.
    if (state_.writing()) (void)state_.writer->end_request(state_.turn, false);
    // Restores the enclosing scope. This is correct only if scopes end in the reverse order of
    // their opening.
    t_scope = state_.outer;
  }

  // Returns once the changes are committed (with those of other requests that wrote
  // at the same time).
  StorageResult<void> commit() override;

 private:
  ScopeState state_;
};

// Storage calls may come from several threads. Rows are coordinated by SQLite and the writer's
// turn, but the nonce index, the last claim and the seen data version have no lock of their own:
// code that touches them must hold the turn first.
class SqliteStorage final : public Storage {
 public:
  explicit SqliteStorage(std::unique_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

  // Takes a reading connection at once and leaves the writer alone. The scope asks for its turn
  // only at its first change, so a request that just reads does not wait for other writers.
  StorageResult<std::unique_ptr<RequestScope>> begin_request() override {
    auto lease = pool_->lease();
    if (!lease) return std::unexpected(to_storage(lease.error()));
    return std::unique_ptr<RequestScope>(
        std::make_unique<SqliteRequestScope>(this, std::move(*lease), pool_->writer()));
  }

  bool groups_requests() const override { return true; }

  // Runs many requests under one turn and one commit, each in its own savepoint. If A is kept, B
  // declines and the claim of C cannot be written, then B gets success without changes, C gets its
  // own error, and A gets the result of the shared commit. The outcomes of kept requests are set
  // last, because none of their changes is durable before that commit.
  void run_grouped(std::span<GroupedRequest> requests) override {
    sqlite::SharedWriter& writer = pool_->writer();
    ScopeState state;
    state.owner = this;
    state.writer = &writer;
    state.turn = writer.wait_turn();
    std::vector<GroupedRequest*> kept;
    kept.reserve(requests.size());
    for (auto& request : requests) {
      // A request whose savepoint cannot be opened is not run at all. It gets the error, and the
      // loop goes on with the others.
      if (auto begun = writer.begin_member(); !begun) {
        request.outcome = std::unexpected(to_storage(begun.error()));
        continue;
      }
      // The request's calls find this scope, which holds the turn: they go to the
      // writer, into the request's savepoint.
      state.outer = t_scope;
      t_scope = &state;
      // The result decides between keeping and undoing the request's changes. False is no error:
      // its outcome below is a success that kept nothing.
      const bool keep = request.run();
      t_scope = state.outer;
      // A claim whose answer the request did not store is written now, or dropped with
      // the request's other changes.
      auto written = keep ? write_pending_claim(state) : StorageResult<void>{};
      // One ScopeState serves all the requests here, so a claim left from this one must be cleared
      // or the next request would inherit it.
      state.pending_claim.reset();
      if (!written) {
        (void)writer.end_member(false);
        request.outcome = std::unexpected(written.error());
        continue;
      }
      if (auto ended = writer.end_member(keep); !ended) {
        request.outcome = std::unexpected(to_storage(ended.error()));
      } else if (keep) {
        kept.push_back(&request);
      } else {
        request.outcome = {};
      }
    }
    StorageResult<void> committed;
    // Commits the savepoints that were kept, all together. If this fails, every request in kept
    // receives the same error, as none of them can count on its changes.
    if (auto done = writer.commit_members(); !done) {
      committed = std::unexpected(to_storage(done.error()));
    }
    // The turn is given back before the outcomes are handed out, since filling them in needs no
    // database and other writers may be waiting.
    state.turn.unlock();
    for (auto* request : kept) request->outcome = committed;
  }

  // Writes the scope's pending claim, without an answer; its turn is held.
  StorageResult<void> write_pending_claim(ScopeState& scope) {
    if (!scope.pending_claim) return {};
    // The claim is taken out before the insert, so a failed write is not tried a second time
    // through the same scope.
    const PendingClaim pending = std::move(*scope.pending_claim);
    scope.pending_claim.reset();
    auto row = append_nonce(&scope.writer->db(), pending.public_key_hex, pending.nonce_hex,
                            pending.body_digest, pending.seen_ms);
    if (!row) return std::unexpected(row.error());
    // The entry is added before the surrounding changes are committed. If they are rolled back,
    // the entry stays in the index and points to no matching row; claim_nonce copes with that by
    // checking the row itself.
    nonces_.add(pending.fingerprint, *row, pending.seen_ms);
    return {};
  }

  // Appends a nonce's row, with its answer when it has one; gives the row's id.
  static StorageResult<std::int64_t> append_nonce(
      Db* db_, std::string_view public_key_hex, std::string_view nonce_hex,
      std::string_view body_digest, std::int64_t seen_ms,
      std::optional<std::pair<unsigned, std::string_view>> answer = std::nullopt) {
    // Without an answer, both answer columns stay NULL, and a NULL answer_status is what
    // claim_nonce later reads as a claim still in flight. The id is left to SQLite, which normally
    // gives one more than the largest in the table; this keeps the rows in order of arrival.
    auto inserted = answer
                        ? db_->execute(
                              "INSERT INTO proof_nonces(public_key_hex, nonce_hex, body_digest, "
                              "seen_ms, answer_status, answer_body) VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                              public_key_hex, nonce_hex, body_digest, seen_ms,
                              std::int64_t{answer->first}, answer->second)
                        : db_->execute(
                              "INSERT INTO proof_nonces(public_key_hex, nonce_hex, body_digest, "
                              "seen_ms) VALUES(?1, ?2, ?3, ?4)",
                              public_key_hex, nonce_hex, body_digest, seen_ms);
    if (!inserted) return fail(inserted.error());
    return db_->last_insert_rowid();
  }

  // Reads every nonce of the table into the index (on opening, and when another
  // process changed the database).
  StorageResult<void> load_nonces() {
    // The writer is taken although nothing is written here: the turn guards the index, and the
    // data version noted at the end must come from the writer's own connection.
    USE_WRITE();
    return load_nonces_on(db_);
  }

  // Brings the database to the newest schema, one step at a time. A new file reports version 0 and
  // runs every entry; a file at version 3 runs the entries at index 3 and 4 and ends at 5.
  // Existing entries must not be edited, because databases past them will not run them again; a
  // schema change is a new entry at the end.
  StorageResult<void> migrate() {
    USE_WRITE();
    std::int64_t version = 0;
    {
      QUERY(version_q, "PRAGMA user_version");
      auto row = version_q.step();
      if (!row) return std::unexpected(to_storage(row.error()));
      version = *row ? version_q.integer(0) : 0;
    }
    constexpr auto latest = static_cast<std::int64_t>(std::size(kMigrations));
    // Refuses a database that has had more steps than this server knows, rather than working on
    // tables of an unknown shape.
    if (version > latest) {
      return std::unexpected(StorageError{"database schema version " + std::to_string(version) +
                                          " is newer than this server (" + std::to_string(latest) +
                                          ")"});
    }
    for (auto v = version; v < latest; ++v) {
      // Each step and its new version number share a transaction, so an interrupted upgrade
      // resumes at the step that did not finish. Without this, a CREATE TABLE could run again on a
      // table that exists.
      auto tx = Transaction::begin(*db_);
      if (!tx) return std::unexpected(to_storage(tx.error()));
      TRY_DB(db_->exec(kMigrations[v]));
      const std::string set_version = "PRAGMA user_version=" + std::to_string(v + 1);
      TRY_DB(db_->exec(set_version.c_str()));
      TRY_DB(tx->commit());
    }
    return {};
  }

  StorageResult<BindOutcome> bind_device(std::string_view display_id,
                                         std::string_view public_key_hex,
                                         std::int64_t now_ms) override {
    USE_READ();
    // Known devices are the common case: a read settles it without a write.
    for (int attempt = 0; attempt < 2; ++attempt) {
      {
        // The inner block ends the query's use before the call may turn to the writer. On the
        // second turn db_ is already the writer, so the read sees whichever row made the insert
        // conflict.
        QUERY(select, "SELECT public_key_hex FROM devices WHERE display_id = ?1");
        auto row = select.bind_all(display_id).step();
        if (!row) return fail(row.error());
        if (*row) {
          return select.text(0) == public_key_hex ? BindOutcome::Bound : BindOutcome::KeyMismatch;
        }
      }
      // First sight. Another instance may bind the same display ID at the same moment;
      // whichever insert lands first wins and the read above decides on the next turn.
      BECOME_WRITER();
      // The device starts with last_seen_ms at 0 and gets a real value from record_presence. A
      // conflict changes no row, so only a count of 1 means that this key was the one bound.
      auto inserted = db_->execute(
          "INSERT INTO devices(display_id, public_key_hex, first_seen_ms, last_seen_ms) "
          "VALUES(?1, ?2, ?3, 0) ON CONFLICT(display_id) DO NOTHING",
          display_id, public_key_hex, now_ms);
      if (!inserted) return fail(inserted.error());
      if (*inserted == 1) return BindOutcome::Bound;
    }
    // Reached only if both reads found no row and both inserts still met one, as when the row
    // comes and goes in between. The key was then not bound, and the cautious answer is returned.
    return BindOutcome::KeyMismatch;
  }

  StorageResult<void> record_presence(std::string_view display_id, std::string_view device_name,
                                      std::string_view os_name,
                                      std::optional<std::string_view> app_version,
                                      std::int64_t now_ms) override {
    USE_WRITE();
    // COALESCE keeps the stored version when none is passed, and MAX keeps the time from going
    // back: with 900 stored, a late report of 850 leaves 900. An unknown display ID changes no row
    // and still counts as success.
    return done(db_->execute(
        "UPDATE devices SET device_name = ?2, os_name = ?3, "
        "app_version = COALESCE(?4, app_version), last_seen_ms = MAX(last_seen_ms, ?5) "
        "WHERE display_id = ?1",
        display_id, device_name, os_name, app_version, now_ms));
  }

  StorageResult<std::optional<DeviceRecord>> find_device(std::string_view display_id) override {
    USE_READ();
    return select_one(
        db_,
        "SELECT display_id, public_key_hex, device_name, os_name, app_version, first_seen_ms, "
        "last_seen_ms FROM devices WHERE display_id = ?1",
        [](const Query& q) {
          return DeviceRecord{q.text(0), q.text(1),    q.text(2),   q.text(3),
                              q.text(4), q.integer(5), q.integer(6)};
        },
        display_id);
  }

  // Decides whether a signed proof's nonce is new, still in flight, already answered, or reused
  // with another body. The order matters: the index is brought up to date, then the scope's
  // unwritten claim is checked, since neither table nor index knows it, and then the index is
  // searched. Only after all three miss is the nonce claimed.
  StorageResult<NonceClaim> claim_nonce(std::string_view public_key_hex, std::string_view nonce_hex,
                                        std::string_view body_digest,
                                        std::int64_t now_ms) override {
    USE_WRITE();
    ScopeState* scope = use_->scope();
    // Alone, the look-up and the insert still form one transaction, so that no other
    // process claims the nonce in between.
    std::optional<Transaction> alone;
    if (!scope) {
      auto begun = Transaction::begin(*db_);
      if (!begun) return fail(begun.error());
      alone.emplace(std::move(*begun));
    }
    TRY_STORAGE(follow_other_writers(db_));
    if (scope && scope->pending_claim) {
      const PendingClaim& pending = *scope->pending_claim;
      if (pending.public_key_hex == public_key_hex && pending.nonce_hex == nonce_hex) {
        return NonceClaim{pending.body_digest == body_digest ? NonceState::InFlight
                                                             : NonceState::Conflict};
      }
      // The scope has room for one claim. A different nonce is being claimed now, so the earlier
      // one is written without its answer before it is replaced.
      TRY_STORAGE(write_pending_claim(*scope));
    }
    const std::uint64_t fingerprint = nonces_.fingerprint(public_key_hex, nonce_hex);
    std::optional<NonceClaim> known;
    StorageResult<void> read_error;
    // A fingerprint only proposes rows. Two nonces may share one, and a rolled back row's id may
    // be given to another nonce, so the query compares key and nonce in full as well as the id.
    // The callback returns false to go on to the next candidate and true to stop, on a match or on
    // an error.
    nonces_.any_row(fingerprint, [&](std::int64_t row) {
      auto select = db_->query(
          "SELECT body_digest, answer_status, answer_body FROM proof_nonces "
          "WHERE id = ?1 AND public_key_hex = ?2 AND nonce_hex = ?3");
      if (!select) {
        read_error = fail(select.error());
        return true;
      }
      auto found = select->bind_all(row, public_key_hex, nonce_hex).step();
      if (!found) {
        read_error = fail(found.error());
        return true;
      }
      if (!*found) return false;  // an entry of a row rolled back or gone
      NonceClaim claim;
      // The digest is compared before the answer, so a nonce sent again with a different body is a
      // conflict even if the first request was answered; its stored answer is not handed out.
      if (select->text(0) != body_digest) {
        claim.state = NonceState::Conflict;
      } else if (select->is_null(1)) {
        claim.state = NonceState::InFlight;
      } else {
        claim.state = NonceState::Replay;
        claim.answer_status = static_cast<unsigned>(select->integer(1));
        claim.answer_body = select->text(2);
      }
      known = std::move(claim);
      return true;
    });
    // Checked before known: after a failed read, an absent match does not prove that the nonce is
    // new.
    if (!read_error) return std::unexpected(read_error.error());
    if (known) return std::move(*known);

    if (scope) {
      // Within a scope the claim is only remembered. store_nonce_answer normally writes it with
      // the answer, and commit() or run_grouped writes it when no answer came.
      scope->pending_claim = PendingClaim{std::string(public_key_hex), std::string(nonce_hex),
                                          std::string(body_digest), now_ms, fingerprint};
      return NonceClaim{};
    }
    auto row = append_nonce(db_, public_key_hex, nonce_hex, body_digest, now_ms);
    if (!row) return std::unexpected(row.error());
    if (auto committed = alone->commit(); !committed) return fail(committed.error());
    // The index learns of the row only after the commit, so a call alone leaves no entry for a
    // claim that failed.
    nonces_.add(fingerprint, *row, now_ms);
    last_claim_.public_key_hex.assign(public_key_hex);  // keeps its buffer
    last_claim_.nonce_hex.assign(nonce_hex);
    last_claim_.row = *row;
    return NonceClaim{};
  }

  StorageResult<void> store_nonce_answer(std::string_view public_key_hex,
                                         std::string_view nonce_hex, unsigned status,
                                         std::string_view body) override {
    // Also gives this call the turn that guards the index and last_claim_, besides the right to
    // write.
    USE_WRITE();
    // A claim of this request's own: written in the transaction that looked it up.
    if (ScopeState* scope = use_->scope(); scope && scope->pending_claim &&
                                           scope->pending_claim->public_key_hex == public_key_hex &&
                                           scope->pending_claim->nonce_hex == nonce_hex) {
      const PendingClaim& pending = *scope->pending_claim;
      // Claim and answer go into the table as one row. If the insert fails, the claim stays
      // pending and no index entry is made.
      auto row = append_nonce(db_, pending.public_key_hex, pending.nonce_hex, pending.body_digest,
                              pending.seen_ms, std::pair{status, body});
      if (!row) return std::unexpected(row.error());
      nonces_.add(pending.fingerprint, *row, pending.seen_ms);
      scope->pending_claim.reset();
      return {};
    }
    TRY_STORAGE(follow_other_writers(db_));
    StorageResult<void> result;
    // Tries one candidate row. It returns true when the search should stop, either because the row
    // was updated or because the database failed, with the failure kept in result. The key and
    // nonce in the condition keep a stale id from giving the answer to another nonce's row.
    const auto store_in = [&](std::int64_t row) {
      auto updated = db_->execute(
          "UPDATE proof_nonces SET answer_status = ?4, answer_body = ?5 "
          "WHERE id = ?1 AND public_key_hex = ?2 AND nonce_hex = ?3",
          row, public_key_hex, nonce_hex, std::int64_t{status}, body);
      if (!updated) result = fail(updated.error());
      return !updated || *updated == 1;
    };
    // The answer mostly follows its own claim at once.
    if (last_claim_.public_key_hex == public_key_hex && last_claim_.nonce_hex == nonce_hex &&
        store_in(last_claim_.row)) {
      return result;
    }
    // Used when the last claim was another nonce or its row no longer matches. If no candidate
    // matches either, nothing is changed and the result is still success.
    nonces_.any_row(nonces_.fingerprint(public_key_hex, nonce_hex), store_in);
    return result;
  }

  StorageResult<void> prune_nonces(std::int64_t seen_before_ms) override {
    USE_WRITE();
    // The rows go in the order they came, as far as the index's entries go: a range of
    // rowids from the table's start. Should the deletion fail or be rolled back, the rows
    // kept without an entry are of proofs whose time can no longer pass the window (no
    // replay gets through them), and the next pruning takes them along.
    const std::int64_t last = nonces_.forget_seen_before(seen_before_ms);
    // Row ids start at 1, so 0 stands for no forgotten entry and there is nothing to delete.
    if (last == 0) return {};
    // The time is checked besides the id because ids follow arrival while seen_ms comes from the
    // caller. With last = 7 and a limit of 5000, row 6 seen at 5200 stays.
    return done(db_->execute("DELETE FROM proof_nonces WHERE id <= ?1 AND seen_ms < ?2", last,
                             seen_before_ms));
  }

  StorageResult<std::size_t> prune_devices(std::int64_t seen_before_ms,
                                           std::int64_t now_ms) override {
    USE_WRITE();
    // A device that has not reported presence has last_seen_ms 0, so its first sight counts
    // instead: first seen at 1000 and a limit of 900 keep it. A device with an open, unexpired
    // session is kept however old it is, so the session does not lose its device row.
    auto dropped = db_->execute(
        "DELETE FROM devices WHERE MAX(last_seen_ms, first_seen_ms) < ?1 AND NOT EXISTS("
        "SELECT 1 FROM sessions s WHERE s.display_id = devices.display_id AND s.closed = 0 "
        "AND s.expires_ms > ?2)",
        seen_before_ms, now_ms);
    if (!dropped) return fail(dropped.error());
    return static_cast<std::size_t>(*dropped);
  }

  StorageResult<void> put_operator(std::string_view name, std::string_view password_hash,
                                   std::int64_t now_ms) override {
    USE_WRITE();
    // A new password and the removal of the operator's tokens belong together: with only the
    // first, logins made under the old password would go on. For an existing name the lock and the
    // failure count are reset as well, while created_ms keeps its first value.
    auto tx = Transaction::begin(*db_);
    if (!tx) return fail(tx.error());
    if (auto put = db_->execute(
            "INSERT INTO operators(name, password_hash, created_ms) VALUES(?1, ?2, ?3) "
            "ON CONFLICT(name) DO UPDATE SET password_hash = excluded.password_hash, "
            "failed_logins = 0, locked_until_ms = 0",
            name, password_hash, now_ms);
        !put) {
      return fail(put.error());
    }
    if (auto revoked = db_->execute("DELETE FROM operator_tokens WHERE operator_name = ?1", name);
        !revoked) {
      return fail(revoked.error());
    }
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return {};
  }

  StorageResult<std::optional<OperatorRecord>> find_operator(std::string_view name) override {
    USE_READ();
    return select_one(
        db_, "SELECT name, password_hash FROM operators WHERE name = ?1",
        [](const Query& q) {
          return OperatorRecord{q.text(0), q.text(1)};
        },
        name);
  }

  StorageResult<void> upgrade_password_hash(std::string_view name, std::string_view old_hash,
                                            std::string_view new_hash) override {
    USE_WRITE();
    // The old hash in the condition makes this a compare-and-set. If the password was changed
    // after the caller read it, no row matches and the newer hash survives; the call reports
    // success either way.
    return done(db_->execute(
        "UPDATE operators SET password_hash = ?3 WHERE name = ?1 AND password_hash = ?2", name,
        old_hash, new_hash));
  }

  StorageResult<void> add_operator_token(std::string_view token_digest, std::string_view name,
                                         std::int64_t expires_ms) override {
    USE_WRITE();
    // Tokens a day past their expiry are of no use to anyone: drop them on the way.
    if (auto dropped = db_->execute("DELETE FROM operator_tokens WHERE expires_ms <= ?1",
                                    expires_ms - 86'400'000);
        !dropped) {
      return fail(dropped.error());
    }
    return done(db_->execute(
        "INSERT INTO operator_tokens(token_digest, operator_name, expires_ms) VALUES(?1, ?2, ?3)",
        token_digest, name, expires_ms));
  }

  StorageResult<std::optional<std::string>> find_operator_token(std::string_view token_digest,
                                                                std::int64_t now_ms) override {
    USE_READ();
    // A token ends at expires_ms exactly: with 5000, it is found at 4999 and no longer at 5000,
    // where prune_operator_tokens may delete it.
    return select_one(
        db_,
        "SELECT operator_name FROM operator_tokens WHERE token_digest = ?1 AND expires_ms > ?2",
        [](const Query& q) { return q.text(0); }, token_digest, now_ms);
  }

  StorageResult<void> prune_operator_tokens(std::int64_t now_ms) override {
    USE_WRITE();
    return done(db_->execute("DELETE FROM operator_tokens WHERE expires_ms <= ?1", now_ms));
  }

  // Creates a request unless the device already has a pending one or an open session. Expiry,
  // check and insert share one transaction, so no other writer can slip a request in between. The
  // status and session_id of the record passed in are ignored: the row starts as pending, without
  // a session.
  StorageResult<CreateRequestOutcome> create_request(const RequestRecord& request,
                                                     std::int64_t now_ms) override {
    USE_WRITE();
    auto tx = Transaction::begin(*db_);
    if (!tx) return fail(tx.error());
    // Has to come first. The unique index on pending requests looks at the status only, so a
    // request that ran out but is still marked pending would block the device.
    if (auto expired = db_->execute("UPDATE requests SET status = 'expired' WHERE display_id = ?1 "
                                    "AND status = 'pending' AND expires_ms <= ?2",
                                    request.display_id, now_ms);
        !expired) {
      return fail(expired.error());
    }
    {
      QUERY(busy,
            "SELECT 1 FROM requests WHERE display_id = ?1 AND status = 'pending' "
            "UNION ALL SELECT 1 FROM sessions "
            "WHERE display_id = ?1 AND closed = 0 AND expires_ms > ?2 LIMIT 1");
      auto row = busy.bind_all(request.display_id, now_ms).step();
      if (!row) return fail(row.error());
      // Leaves without a commit: a refused request does not keep the transaction's changes.
      if (*row) return CreateRequestOutcome::Busy;
    }
    auto inserted = db_->execute(
        "INSERT INTO requests(request_id, display_id, viewer_label, operator_name, "
        "claim_digest, status, created_ms, expires_ms, session_id) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, '')",
        request.request_id, request.display_id, request.viewer_label, request.operator_name,
        request.claim_digest, kRequestPending, request.created_ms, request.expires_ms);
    // The unique index still stands behind the check above. A second pending row for the device
    // would fail here as an error, not as Busy.
    if (!inserted) return fail(inserted.error());
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return CreateRequestOutcome::Created;
  }

  StorageResult<std::optional<RequestRecord>> find_request(std::string_view request_id,
                                                           std::int64_t now_ms) override {
    // A look-up that needs the writer, because a pending request past its time is first marked as
    // expired. The caller then reads the status from the row and need not compare times.
    USE_WRITE();
    if (auto expired = db_->execute("UPDATE requests SET status = 'expired' WHERE request_id = ?1 "
                                    "AND status = 'pending' AND expires_ms <= ?2",
                                    request_id, now_ms);
        !expired) {
      return fail(expired.error());
    }
    static const std::string sql =
        std::string("SELECT ") + kRequestColumns + " FROM requests WHERE request_id = ?1";
    return select_one(db_, sql.c_str(), read_request, request_id);
  }

  StorageResult<std::optional<RequestRecord>> pending_request_for(std::string_view display_id,
                                                                  std::int64_t now_ms) override {
    // Filters by time instead of updating the status, so this look-up stays a read and does not
    // queue for the writer.
    USE_READ();
    static const std::string sql = std::string("SELECT ") + kRequestColumns +
                                   " FROM requests WHERE display_id = ?1 AND "
                                   "status = 'pending' AND expires_ms > ?2";
    return select_one(db_, sql.c_str(), read_request, display_id, now_ms);
  }

  StorageResult<TransitionOutcome> reject_request(std::string_view request_id,
                                                  std::int64_t now_ms) override {
    USE_WRITE();
    // The state check lives in the UPDATE itself. A request that is unknown, expired or already
    // decided changes no row and gives NotAllowed, so of two opposing decisions only the first
    // takes effect.
    return transition(
        db_->execute("UPDATE requests SET status = 'rejected' "
                     "WHERE request_id = ?1 AND status = 'pending' AND expires_ms > ?2",
                     request_id, now_ms));
  }

  StorageResult<TransitionOutcome> accept_request(std::string_view request_id,
                                                  const SessionRecord& s,
                                                  std::int64_t now_ms) override {
    USE_WRITE();
    // Accepting the request and creating its session succeed or fail together; otherwise an
    // accepted request could name a session that does not exist.
    auto tx = Transaction::begin(*db_);
    if (!tx) return fail(tx.error());
    // Acts as the gate: only the call that moves the request out of pending goes on to insert a
    // session. The given session should carry the same request_id, as its row takes that field
    // from the record.
    auto updated = db_->execute(
        "UPDATE requests SET status = 'accepted', session_id = ?2 "
        "WHERE request_id = ?1 AND status = 'pending' AND expires_ms > ?3",
        request_id, s.session_id, now_ms);
    if (!updated) return fail(updated.error());
    if (*updated != 1) return TransitionOutcome::NotAllowed;
    // closed and token_used are written as 0 whatever the record says. The viewer's ticket and
    // both public keys are left to their column defaults and filled in by later calls.
    auto inserted = db_->execute(
        "INSERT INTO sessions(session_id, request_id, display_id, permissions, created_ms, "
        "expires_ms, closed, session_token, token_digest, token_expires_ms, token_used, "
        "client_ticket_digest) VALUES(?1, ?2, ?3, ?4, ?5, ?6, 0, ?7, ?8, ?9, 0, ?10)",
        s.session_id, s.request_id, s.display_id, permission_bits(s.permissions), s.created_ms,
        s.expires_ms, s.session_token, s.token_digest, s.token_expires_ms, s.client_ticket_digest);
    if (!inserted) return fail(inserted.error());
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return TransitionOutcome::Done;
  }

  StorageResult<std::optional<SessionRecord>> find_session(std::string_view session_id) override {
    USE_READ();
    // Returns closed and expired sessions too, so the caller has to look at closed and expires_ms.
    // The reader fetches by position: a column added in the middle of the list shifts every number
    // after it.
    return select_one(
        db_,
        "SELECT session_id, request_id, display_id, permissions, created_ms, expires_ms, "
        "closed, session_token, token_digest, token_expires_ms, token_used, "
        "client_ticket_digest, viewer_ticket_digest, client_public_hex, viewer_public_hex "
        "FROM sessions WHERE session_id = ?1",
        [](const Query& q) {
          SessionRecord s;
          s.session_id = q.text(0);
          s.request_id = q.text(1);
          s.display_id = q.text(2);
          s.permissions = permissions_from_bits(q.integer(3));
          s.created_ms = q.integer(4);
          s.expires_ms = q.integer(5);
          s.closed = q.integer(6) != 0;
          s.session_token = q.text(7);
          s.token_digest = q.text(8);
          s.token_expires_ms = q.integer(9);
          s.token_used = q.integer(10) != 0;
          s.client_ticket_digest = q.text(11);
          s.viewer_ticket_digest = q.text(12);
          s.client_public_hex = q.text(13);
          s.viewer_public_hex = q.text(14);
          return s;
        },
        session_id);
  }

  StorageResult<TransitionOutcome> redeem_session(std::string_view session_id,
                                                  std::string_view viewer_ticket_digest,
                                                  std::string_view viewer_public_hex,
                                                  std::int64_t now_ms) override {
    USE_WRITE();
    // token_used = 0 in the condition makes the token good for one use: of two redeemers, the
    // second matches no row and gets NotAllowed. Both the token's own limit and the session's must
    // lie in the future. The plain token is erased in the same statement, and its digest stays.
    return transition(db_->execute(
        "UPDATE sessions SET token_used = 1, session_token = '', viewer_ticket_digest = ?2, "
        "viewer_public_hex = ?3 WHERE session_id = ?1 AND token_used = 0 AND closed = 0 "
        "AND token_expires_ms > ?4 AND expires_ms > ?4",
        session_id, viewer_ticket_digest, viewer_public_hex, now_ms));
  }

  // Closes a session once, marks its request as disconnected and drops its envelopes in the same
  // transaction. An unknown or already closed session gives NotAllowed and leaves the rest
  // untouched.
  StorageResult<TransitionOutcome> close_session(std::string_view session_id) override {
    USE_WRITE();
    auto tx = Transaction::begin(*db_);
    if (!tx) return fail(tx.error());
    auto closed = db_->execute(
        "UPDATE sessions SET closed = 1, session_token = '' WHERE session_id = ?1 AND closed = 0",
        session_id);
    if (!closed) return fail(closed.error());
    if (*closed != 1) return TransitionOutcome::NotAllowed;
    if (auto marked = db_->execute(
            "UPDATE requests SET status = 'disconnected' WHERE session_id = ?1", session_id);
        !marked) {
      return fail(marked.error());
    }
    if (auto dropped = drop_envelopes_locked(db_, session_id); !dropped) {
      return std::unexpected(dropped.error());
    }
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return TransitionOutcome::Done;
  }

  StorageResult<void> set_session_permissions(
      std::string_view session_id, const ty::protocol::Permissions& permissions) override {
    USE_WRITE();
    return done(db_->execute("UPDATE sessions SET permissions = ?2 WHERE session_id = ?1",
                             session_id, permission_bits(permissions)));
  }

  StorageResult<TransitionOutcome> add_session_event(std::string_view session_id,
                                                     std::string_view action,
                                                     std::string_view detail, unsigned max_events,
                                                     std::int64_t now_ms) override {
    USE_WRITE();
    // Counting and inserting are one statement, so two callers cannot both take the last place.
    // With max_events = 3, two stored events let a third in, and the next insert selects no row
    // and gives NotAllowed.
    return transition(
        db_->execute("INSERT INTO session_events(session_id, action, detail, created_ms) "
                     "SELECT ?1, ?2, ?3, ?4 WHERE (SELECT COUNT(*) FROM session_events "
                     "WHERE session_id = ?1) < ?5",
                     session_id, action, detail, now_ms, std::int64_t{max_events}));
  }

  StorageResult<TransitionOutcome> set_client_public_key(std::string_view session_id,
                                                         std::string_view client_public_hex,
                                                         std::int64_t now_ms) override {
    USE_WRITE();
    // The first key stays. An empty column or the same key matches, and SQLite counts a row
    // rewritten with equal values as changed, so a repeated call gives Done. A different key
    // matches no row and gives NotAllowed.
    return transition(db_->execute(
        "UPDATE sessions SET client_public_hex = ?2 WHERE session_id = ?1 AND closed = 0 "
        "AND expires_ms > ?3 AND client_public_hex IN ('', ?2)",
        session_id, client_public_hex, now_ms));
  }

  StorageResult<StoreEnvelopeOutcome> store_envelope(std::string_view session_id,
                                                     std::string_view direction,
                                                     const EnvelopeRecord& envelope,
                                                     const EnvelopeQuota& quota,
                                                     std::int64_t now_ms) override {
    USE_WRITE();
    // SQLite integers are signed 64-bit, so the unsigned values are converted before they are
    // bound. The size counts hex characters, as the usage table does, not the decoded bytes.
    const auto seq = static_cast<std::int64_t>(envelope.seq);
    const auto size =
        static_cast<std::int64_t>(envelope.nonce_hex.size() + envelope.ciphertext_hex.size());
    auto tx = Transaction::begin(*db_);
    if (!tx) return fail(tx.error());
    // The session's state and the direction's quota are checked in the same statement,
    // so an envelope can never be kept for a session that another request has just
    // closed, nor past the quota by two posts at once.
    auto inserted = db_->execute(
        "INSERT INTO channel_envelopes(session_id, direction, seq, nonce_hex, ciphertext_hex, "
        "created_ms) SELECT ?1, ?2, ?3, ?4, ?5, ?6 WHERE EXISTS(SELECT 1 FROM sessions "
        "WHERE session_id = ?1 AND closed = 0 AND expires_ms > ?6) AND NOT EXISTS("
        "SELECT 1 FROM envelope_usage WHERE session_id = ?1 AND direction = ?2 AND "
        "(count + 1 > ?7 OR hex_bytes + ?8 > ?9)) AND ?8 <= ?9 AND ?7 >= 1 "
        "ON CONFLICT DO NOTHING",
        session_id, direction, seq, envelope.nonce_hex, envelope.ciphertext_hex, now_ms,
        static_cast<std::int64_t>(std::min<std::uint64_t>(quota.max_count, INT64_MAX)), size,
        static_cast<std::int64_t>(std::min<std::uint64_t>(quota.max_hex_bytes, INT64_MAX)));
    if (!inserted) return fail(inserted.error());
    // The usage row is updated in the transaction that stored the envelope. If the two could part,
    // the quota would drift from what the table really holds.
    if (*inserted == 1) {
      if (auto counted =
              db_->execute("INSERT INTO envelope_usage(session_id, direction, count, hex_bytes) "
                           "VALUES(?1, ?2, 1, ?3) ON CONFLICT(session_id, direction) DO UPDATE SET "
                           "count = count + 1, hex_bytes = hex_bytes + excluded.hex_bytes",
                           session_id, direction, size);
          !counted) {
        return fail(counted.error());
      }
      if (auto committed = tx->commit(); !committed) return fail(committed.error());
      return StoreEnvelopeOutcome::Stored;
    }
    {
      // No row was inserted, and the statement does not say why, so the causes are told apart
      // here. The sequence number goes first: a sender repeating an envelope that was kept learns
      // so, even when the quota has since filled up.
      QUERY(select,
            "SELECT nonce_hex = ?4 AND ciphertext_hex = ?5 FROM channel_envelopes "
            "WHERE session_id = ?1 AND direction = ?2 AND seq = ?3");
      auto row =
          select.bind_all(session_id, direction, seq, envelope.nonce_hex, envelope.ciphertext_hex)
              .step();
      if (!row) return fail(row.error());
      if (*row) {
        return select.integer(0) != 0 ? StoreEnvelopeOutcome::AlreadyStored
                                      : StoreEnvelopeOutcome::Conflict;
      }
    }
    // With no envelope under that number, either the session or the quota refused it. If the
    // session is still open, only the quota is left as the cause.
    QUERY(open, "SELECT 1 FROM sessions WHERE session_id = ?1 AND closed = 0 AND expires_ms > ?2");
    auto row = open.bind_all(session_id, now_ms).step();
    if (!row) return fail(row.error());
    return *row ? StoreEnvelopeOutcome::QuotaExceeded : StoreEnvelopeOutcome::SessionOver;
  }

  StorageResult<std::vector<EnvelopeRecord>> list_envelopes(std::string_view session_id,
                                                            std::string_view direction,
                                                            std::uint64_t after,
                                                            std::size_t max_count,
                                                            std::size_t max_hex_bytes) override {
    USE_READ();
    std::vector<EnvelopeRecord> envelopes;
    // Stored numbers never exceed INT64_MAX, so nothing lies above a larger cursor.
    if (after >= static_cast<std::uint64_t>(INT64_MAX) || max_count == 0) return envelopes;
    // The cursor is exclusive: after = 4 starts with the first stored number above 4. A caller
    // pages on by passing the last seq it received.
    QUERY(select,
          "SELECT seq, nonce_hex, ciphertext_hex FROM channel_envelopes "
          "WHERE session_id = ?1 AND direction = ?2 AND seq > ?3 ORDER BY seq LIMIT ?4");
    select.bind_all(session_id, direction, static_cast<std::int64_t>(after),
                    static_cast<std::int64_t>(max_count));
    std::size_t hex_bytes = 0;
    // The size is tested before a row is fetched, so the last envelope may pass the limit. With a
    // limit of 100 and envelopes of 60 each, two are returned, 120 in all. A single envelope
    // larger than the limit can still be delivered, and the reader does not get stuck on it; a
    // limit of 0 returns none.
    while (hex_bytes < max_hex_bytes) {
      auto row = select.step();
      if (!row) return fail(row.error());
      if (!*row) break;
      EnvelopeRecord envelope{static_cast<std::uint64_t>(select.integer(0)), select.text(1),
                              select.text(2)};
      hex_bytes += envelope.nonce_hex.size() + envelope.ciphertext_hex.size();
      envelopes.push_back(std::move(envelope));
    }
    return envelopes;
  }

  StorageResult<void> delete_envelopes(std::string_view session_id) override {
    USE_WRITE();
    auto tx = Transaction::begin(*db_);
    if (!tx) return fail(tx.error());
    if (auto dropped = drop_envelopes_locked(db_, session_id); !dropped) return dropped;
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return {};
  }

  StorageResult<void> prune_envelopes(std::int64_t now_ms) override {
    USE_WRITE();
    auto tx = Transaction::begin(*db_);
    if (!tx) return fail(tx.error());
    // Both statements use the same test for a session that is over: missing, closed or past its
    // time. The LEFT JOIN finds rows whose session no longer exists. Usage is cleaned by its own
    // look-up, since the envelopes that would lead to it are gone by then.
    for (const char* sql :
         {"DELETE FROM channel_envelopes WHERE session_id IN (SELECT DISTINCT e.session_id "
          "FROM channel_envelopes e LEFT JOIN sessions s ON s.session_id = e.session_id "
          "WHERE s.session_id IS NULL OR s.closed = 1 OR s.expires_ms <= ?1)",
          "DELETE FROM envelope_usage WHERE session_id IN (SELECT u.session_id "
          "FROM envelope_usage u LEFT JOIN sessions s ON s.session_id = u.session_id "
          "WHERE s.session_id IS NULL OR s.closed = 1 OR s.expires_ms <= ?1)"}) {
      if (auto dropped = db_->execute(sql, now_ms); !dropped) return fail(dropped.error());
    }
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return {};
  }

 private:
  // Drops a session's envelopes and their count; the caller writes in a transaction.
  static StorageResult<void> drop_envelopes_locked(Db* db_, std::string_view session_id) {
    // Envelopes and usage must go together: a usage row left behind would charge the direction for
    // envelopes that no longer exist.
    for (const char* sql : {"DELETE FROM channel_envelopes WHERE session_id = ?1",
                            "DELETE FROM envelope_usage WHERE session_id = ?1"}) {
      if (auto dropped = db_->execute(sql, session_id); !dropped) return fail(dropped.error());
    }
    return {};
  }

  static std::unexpected<StorageError> fail(const DbError& e) {
    return std::unexpected(StorageError{e.message});
  }
  // For changes where the number of rows does not matter: an update that matched nothing is a
  // success too. Use transition() where the caller has to know.
  static StorageResult<void> done(const std::expected<int, DbError>& changed) {
    if (!changed) return fail(changed.error());
    return {};
  }
  // One row changed: the conditional step happened.
  static StorageResult<TransitionOutcome> transition(const std::expected<int, DbError>& changed) {
    if (!changed) return fail(changed.error());
    return *changed == 1 ? TransitionOutcome::Done : TransitionOutcome::NotAllowed;
  }

  // The first row of a query, turned into a record by `read`; none when there is no row.
  template <typename Read, typename... Args>
  static auto select_one(Db* db_, const char* sql, Read read, const Args&... args)
      -> StorageResult<std::optional<decltype(read(std::declval<const Query&>()))>> {
    using Record = decltype(read(std::declval<const Query&>()));
    // read() runs while the statement stands on its row and must return a record that owns its
    // data, because the statement is cached and will be used again. Rows after the first are not
    // fetched.
    QUERY(select, sql);
    auto row = select.bind_all(args...).step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<Record>{};
    return std::optional<Record>{read(select)};
  }

 private:
  StorageResult<Use> use() {
    // Searches from the innermost scope outwards for one of this storage. If there is one, the
    // call joins it and no connection is leased; otherwise the call gets a lease of its own, held
    // until it returns.
    for (ScopeState* scope = t_scope; scope != nullptr; scope = scope->outer) {
      if (scope->owner == this) return Use(scope, std::nullopt, pool_->writer());
    }
    auto lease = pool_->lease();
    if (!lease) return std::unexpected(to_storage(lease.error()));
    return Use(nullptr, std::move(*lease), pool_->writer());
  }

  // Rebuilds the index from the table, in id order, the order in which rows are also added later.
  // Must run on the writer's connection with the turn held.
  StorageResult<void> load_nonces_on(Db* db_) {
    nonces_.clear();
    QUERY(select, "SELECT id, public_key_hex, nonce_hex, seen_ms FROM proof_nonces ORDER BY id");
    while (true) {
      auto row = select.step();
      if (!row) {
        // A partly filled index would make known nonces look new, so what was read so far is
        // thrown away and the error is returned.
        nonces_.clear();
        return fail(row.error());
      }
      if (!*row) break;
      nonces_.add(nonces_.fingerprint(select.text(1), select.text(2)), select.integer(0),
                  select.integer(3));
    }
    auto version = data_version(db_);
    if (!version) return std::unexpected(version.error());
    // Noted only after a complete load. When a reload fails, the old number stays, so the next
    // call sees the difference and tries again.
    seen_data_version_ = *version;
    return {};
  }

  // Changes committed by other connections since this one's last look: in one server
  // only its writer writes, so any means another process wrote to the database.
  static StorageResult<std::int64_t> data_version(Db* db_) {
    // The value is meaningful only in comparison with an earlier one from the same connection, and
    // a connection's own commits do not change it. That is why it is read on the writer alone.
    QUERY(version, "PRAGMA data_version");
    auto row = version.step();
    if (!row) return fail(row.error());
    return *row ? version.integer(0) : 0;
  }

  // The nonce index covers the rows of this server only: once another process wrote
  // to the database, the index is read again before it answers for a nonce.
  StorageResult<void> follow_other_writers(Db* db_) {
    auto version = data_version(db_);
    if (!version) return std::unexpected(version.error());
    if (*version == seen_data_version_) return {};
    core::log_info("ty_server::storage", "database changed by another process: nonces read again");
    return load_nonces_on(db_);
  }

  // The last nonce claimed outside a scope, with its row. It is a shortcut for store_nonce_answer
  // and may be out of date, which is harmless because the update checks key and nonce as well as
  // the id.
  struct LastClaim {
    std::string public_key_hex;
    std::string nonce_hex;
    std::int64_t row = 0;
  };

  std::unique_ptr<ConnectionPool> pool_;
  // Of the holder of the writer's turn.
  NonceIndex nonces_;
  LastClaim last_claim_;
  // The writer connection's data_version at the last full load of the index.
  std::int64_t seen_data_version_ = 0;
};

StorageResult<void> SqliteRequestScope::commit() {
  // A scope that made no change has no transaction to end, so it succeeds at once. A pending claim
  // cannot be missed here, since claiming takes the turn.
  if (!state_.writing()) return {};
  // A claim whose answer the request did not store is written before its changes are
  // kept; should that fail, the scope's end drops them all.
  if (auto written = state_.owner->write_pending_claim(state_); !written) return written;
  auto committed = state_.writer->end_request(state_.turn, true);
  if (!committed) return std::unexpected(StorageError{committed.error().message});
  return {};
}

}  // namespace

// Gives out the storage only when it is ready for use. The migrations have to run before the
// nonces are loaded, because the load reads the id column that a later migration adds. Any failure
// returns the error, and the half-opened storage is destroyed.
StorageResult<std::unique_ptr<Storage>> open_sqlite_storage(const std::filesystem::path& path) {
  auto pool = ConnectionPool::open(path);
  if (!pool) return std::unexpected(to_storage(pool.error()));
  auto storage = std::make_unique<SqliteStorage>(std::move(*pool));
  if (auto migrated = storage->migrate(); !migrated) return std::unexpected(migrated.error());
  if (auto loaded = storage->load_nonces(); !loaded) return std::unexpected(loaded.error());
  return std::unique_ptr<Storage>(std::move(storage));
}

}  // namespace ty::server
