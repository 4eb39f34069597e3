// The proof nonce table: a database kept by an earlier server opens and goes on refusing
// and answering its nonces; a claim rolled back leaves nothing that passes for a
// claimed nonce; a request's claim is kept with or without its answer, or dropped with
// the request; pruning drops the old rows; nonces written by another process are known
// before a claim.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlite_db.hpp"
#include "sqlite_storage.hpp"
#include "ty/testing/temp_dir.hpp"

namespace ty::server {
namespace {

// Drives the nonce table through Storage, with a new database file for each test. A claim names a
// key, a nonce and a body digest; it comes back Fresh the first time, InFlight while no answer is
// stored, Replay together with the stored answer, and Conflict when the digest differs. The tests
// vary what happens around the claims: an older table, a rollback, a batch, pruning, a second open
// storage. A Fresh claim that is kept also spends its nonce, so the order of claims within a test
// matters.
const std::string kKey(64, 'a');
const std::string kDigest(64, 'd');

std::string nonce(char c) {
  return std::string(32, c);
}

// Claims under the fixed key with a seen time of 1'000. A storage error is recorded as a test
// failure and then reported as Fresh, so the message streamed here is the one to read. The out
// argument is filled only when the claim call succeeds; callers use it to look at the answer that
// comes with a Replay.
NonceState claim(Storage& storage, const std::string& nonce_hex,
                 const std::string& digest = kDigest, NonceClaim* out = nullptr) {
  auto claimed = storage.claim_nonce(kKey, nonce_hex, digest, 1'000);
  EXPECT_TRUE(claimed) << (claimed ? "" : claimed.error().message);
  if (!claimed) return NonceState::Fresh;
  if (out) *out = *claimed;
  return claimed->state;
}

TEST(NonceTable, DatabaseOfAnEarlierServerKeepsItsNoncesAndAnswers) {
  ty::testing::TempDir directory;
  const auto path = directory.path() / "server.db";
  {
    // The nonce table as earlier servers kept it: keyed by signer key and nonce.
    auto raw = sqlite::Db::open(path);
    ASSERT_TRUE(raw);
    ASSERT_TRUE((*raw)->exec(R"sql(
CREATE TABLE proof_nonces(
  public_key_hex TEXT NOT NULL,
  nonce_hex TEXT NOT NULL,
  body_digest TEXT NOT NULL,
  seen_ms INTEGER NOT NULL,
  answer_status INTEGER,
  answer_body TEXT,
  PRIMARY KEY(public_key_hex, nonce_hex));
CREATE INDEX proof_nonces_seen ON proof_nonces(seen_ms);
PRAGMA user_version=3;
)sql"));
    ASSERT_TRUE((*raw)->execute("INSERT INTO proof_nonces VALUES(?1, ?2, ?3, 900, 200, ?4)", kKey,
                                nonce('1'), kDigest, std::string(R"({"ok":true})")));
    // NULL in both answer columns stands for a nonce that was claimed but never answered, so it
    // must come back as InFlight and not as Replay.
    ASSERT_TRUE((*raw)->execute("INSERT INTO proof_nonces VALUES(?1, ?2, ?3, 950, NULL, NULL)",
                                kKey, nonce('2'), kDigest));
  }
  {
    auto opened = open_sqlite_storage(path);
    ASSERT_TRUE(opened) << opened.error().message;
    Storage& storage = **opened;
    NonceClaim replay;
    EXPECT_EQ(claim(storage, nonce('1'), kDigest, &replay), NonceState::Replay);
    EXPECT_EQ(replay.answer_status, 200u);
    EXPECT_EQ(replay.answer_body, R"({"ok":true})");
    // The digest counts before the stored answer: nonce 1 has an answer, yet a different body gets
    // Conflict and not that answer.
    EXPECT_EQ(claim(storage, nonce('1'), std::string(64, 'e')), NonceState::Conflict);
    EXPECT_EQ(claim(storage, nonce('2')), NonceState::InFlight);
    EXPECT_EQ(claim(storage, nonce('3')), NonceState::Fresh);
    ASSERT_TRUE(storage.store_nonce_answer(kKey, nonce('3'), 403, "{}"));
    // Nonce 2 was written by the raw insert, not claimed afresh through this storage, and its row
    // must still take an answer.
    ASSERT_TRUE(storage.store_nonce_answer(kKey, nonce('2'), 201, "{}"));
  }
  // Opened again: the nonces are read back from the table.
  auto reopened = open_sqlite_storage(path);
  ASSERT_TRUE(reopened);
  NonceClaim answered;
  EXPECT_EQ(claim(**reopened, nonce('3'), kDigest, &answered), NonceState::Replay);
  EXPECT_EQ(answered.answer_status, 403u);
  EXPECT_EQ(claim(**reopened, nonce('2'), kDigest, &answered), NonceState::Replay);
  EXPECT_EQ(answered.answer_status, 201u);
  EXPECT_EQ(claim(**reopened, nonce('1'), std::string(64, 'e')), NonceState::Conflict);
  EXPECT_EQ(claim(**reopened, nonce('4')), NonceState::Fresh);
}

TEST(NonceTable, ClaimRolledBackIsFreshAgainWhenItsRowIsGivenToAnother) {
  ty::testing::TempDir directory;
  auto opened = open_sqlite_storage(directory.path() / "server.db");
  ASSERT_TRUE(opened);
  Storage& storage = **opened;
  {
    auto scope = storage.begin_request();
    ASSERT_TRUE(scope);
    EXPECT_EQ(claim(storage, nonce('1')), NonceState::Fresh);
    // The answer is stored inside the scope too, so claim and answer have to vanish together; a
    // surviving answer would turn the later claim of nonce 1 into a Replay.
    ASSERT_TRUE(storage.store_nonce_answer(kKey, nonce('1'), 200, "one"));
  }  // dropped: rolled back
  {
    // The next row takes the rowid the dropped claim had.
    auto scope = storage.begin_request();
    ASSERT_TRUE(scope);
    EXPECT_EQ(claim(storage, nonce('2')), NonceState::Fresh);
    ASSERT_TRUE((*scope)->commit());
  }
  // Anything that still tied nonce 1 to its old row number would now find the row of nonce 2.
  // Fresh shows that no such link is left. This claim is made outside a request scope and stays,
  // which is why the next one is InFlight.
  EXPECT_EQ(claim(storage, nonce('1')), NonceState::Fresh);
  EXPECT_EQ(claim(storage, nonce('1')), NonceState::InFlight);
  EXPECT_EQ(claim(storage, nonce('2')), NonceState::InFlight);
  // An answer goes to its own nonce's row only.
  ASSERT_TRUE(storage.store_nonce_answer(kKey, nonce('2'), 200, "two"));
  NonceClaim replay;
  EXPECT_EQ(claim(storage, nonce('2'), kDigest, &replay), NonceState::Replay);
  EXPECT_EQ(replay.answer_body, "two");
  EXPECT_EQ(claim(storage, nonce('1')), NonceState::InFlight);
}

TEST(NonceTable, ClaimOfARequestIsKeptWithItsAnswerOrWithoutOneAndDroppedWithTheRequest) {
  ty::testing::TempDir directory;
  auto opened = open_sqlite_storage(directory.path() / "server.db");
  ASSERT_TRUE(opened);
  Storage& storage = **opened;
  {
    auto scope = storage.begin_request();
    ASSERT_TRUE(scope);
    EXPECT_EQ(claim(storage, nonce('1')), NonceState::Fresh);
    // The same request meets its own claim.
    EXPECT_EQ(claim(storage, nonce('1')), NonceState::InFlight);
    // Neither InFlight nor Conflict spoils the open scope: another nonce can still be claimed in
    // it and the commit succeeds.
    EXPECT_EQ(claim(storage, nonce('1'), std::string(64, 'e')), NonceState::Conflict);
    EXPECT_EQ(claim(storage, nonce('2')), NonceState::Fresh);  // a second claim
    ASSERT_TRUE((*scope)->commit());                           // kept without answers
  }
  EXPECT_EQ(claim(storage, nonce('1')), NonceState::InFlight);
  EXPECT_EQ(claim(storage, nonce('2')), NonceState::InFlight);

  // Requests of a batch: answered, kept unanswered, dropped.
  std::vector<GroupedRequest> batch(3);
  // The value run returns decides whether the request's writes are kept: true keeps nonces 3 and
  // 4, false drops nonce 5. The first two also return false if their claim is not Fresh, which the
  // checks after the batch would show.
  batch[0].run = [&] {
    return claim(storage, nonce('3')) == NonceState::Fresh &&
           storage.store_nonce_answer(kKey, nonce('3'), 200, "three").has_value();
  };
  batch[1].run = [&] { return claim(storage, nonce('4')) == NonceState::Fresh; };
  batch[2].run = [&] {
    (void)claim(storage, nonce('5'));
    return false;
  };
  storage.run_grouped(batch);
  // This holds for the dropped request as well: returning false from run is a normal result, not a
  // storage failure.
  for (const auto& request : batch) EXPECT_TRUE(request.outcome);
  NonceClaim replay;
  EXPECT_EQ(claim(storage, nonce('3'), kDigest, &replay), NonceState::Replay);
  EXPECT_EQ(replay.answer_body, "three");
  EXPECT_EQ(claim(storage, nonce('4')), NonceState::InFlight);
  EXPECT_EQ(claim(storage, nonce('5')), NonceState::Fresh);
}

TEST(NonceTable, PruningDropsTheRowsSeenBeforeTheTimeAndKeepsTheOthers) {
  ty::testing::TempDir directory;
  const auto path = directory.path() / "server.db";
  {
    auto opened = open_sqlite_storage(path);
    ASSERT_TRUE(opened);
    Storage& storage = **opened;
    for (char c : {'1', '2', '3', '4'}) {
      // The digit becomes the time, so '1' is seen at 1'000 and '4' at 4'000. The cut at 2'500
      // therefore drops nonces 1 and 2 and keeps 3 and 4.
      const std::int64_t seen = (c - '0') * 1'000;
      ASSERT_TRUE(storage.claim_nonce(kKey, nonce(c), kDigest, seen));
    }
    ASSERT_TRUE(storage.prune_nonces(2'500));
    ASSERT_TRUE(storage.prune_nonces(2'500));  // nothing more to drop
  }
  {
    auto raw = sqlite::Db::open(path);
    ASSERT_TRUE(raw);
    // Reads the file directly, so that the result shows what is on disk and not what a storage may
    // hold in memory. Two rows are left, the earliest seen at 3'000.
    auto count = (*raw)->query("SELECT COUNT(*), MIN(seen_ms) FROM proof_nonces");
    ASSERT_TRUE(count && count->step().value_or(false));
    EXPECT_EQ(count->integer(0), 2);
    EXPECT_EQ(count->integer(1), 3'000);
  }
  auto reopened = open_sqlite_storage(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(claim(**reopened, nonce('1')), NonceState::Fresh);
  EXPECT_EQ(claim(**reopened, nonce('3')), NonceState::InFlight);
  EXPECT_EQ(claim(**reopened, nonce('4')), NonceState::InFlight);
}

TEST(NonceTable, NonceWrittenByAnotherProcessIsKnown) {
  ty::testing::TempDir directory;
  const auto path = directory.path() / "server.db";
  auto opened = open_sqlite_storage(path);
  ASSERT_TRUE(opened);
  Storage& storage = **opened;
  EXPECT_EQ(claim(storage, nonce('1')), NonceState::Fresh);
  {
    // Another server on the same database.
    auto other = open_sqlite_storage(path);
    ASSERT_TRUE(other);
    EXPECT_EQ(claim(**other, nonce('1')), NonceState::InFlight);
    EXPECT_EQ(claim(**other, nonce('2')), NonceState::Fresh);
    ASSERT_TRUE((*other)->store_nonce_answer(kKey, nonce('2'), 200, "two"));
  }
  NonceClaim replay;
  // This storage was opened before nonce 2 was written, so nothing it read at opening can contain
  // the nonce. Both the claim and its answer have to be picked up from the shared database at this
  // point.
  EXPECT_EQ(claim(storage, nonce('2'), kDigest, &replay), NonceState::Replay);
  EXPECT_EQ(replay.answer_body, "two");
  EXPECT_EQ(claim(storage, nonce('2'), std::string(64, 'e')), NonceState::Conflict);
}

}  // namespace
}  // namespace ty::server
