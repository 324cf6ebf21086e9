// The ledger's SQLite pieces where they can fail: a transaction left without
// its commit, a kept statement used again after a failed step, columns read
// by name, and a store whose write fails halfway or whose read stops early.
#include "ledger/sqlite.h"
#include "ledger/store.h"

#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace orvane::ledger {
namespace {

namespace fs = std::filesystem;

// Tests the SQLite wrappers on a real file and then the Store that keeps its records in one. The
// tests share the fixture's path, so a second connection can get at the same file from outside, to
// plant triggers or to ask for a checkpoint. The wrappers and stores are locals of the test bodies
// and are closed before the fixture's destructor removes the directory.
class SqliteTest : public ::testing::Test {
 protected:
  SqliteTest() {
    char tmpl[] = "/tmp/orvane-sqlite-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/ledger.db";
  }
  ~SqliteTest() override { fs::remove_all(dir_); }

  sql::Database open() {
    auto db = sql::Database::open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000);
    EXPECT_TRUE(db) << db.error();
    return std::move(*db);
  }

  // Straight through SQLite, as another program would.
  void execOutside(const std::string& sqlText) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sqlText.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }

  // The table name is joined into the text because SQLite cannot bind one as a parameter. The 0
  // given to i64 is a place in the list {"n"}.
  std::int64_t count(sql::Database& db, const std::string& table) {
    auto s = sql::Statement::prepare(db, "SELECT count(*) AS n FROM " + table, {"n"});
    EXPECT_TRUE(s) << s.error();
    auto row = s->step();
    EXPECT_TRUE(row && *row);
    return s->i64(0);
  }

  static Record rec(std::int64_t at, std::string path) {
    Record r;
    r.startedMs = at;
    r.path = std::move(path);
    r.status = 200;
    r.ending = "end";
    r.totalMs = 10;
    return r;
  }

  std::string dir_, path_;
};

TEST_F(SqliteTest, TransactionWithoutCommitLeavesNothing) {
  sql::Database db = open();
  ASSERT_TRUE(db.exec("CREATE TABLE t(v INTEGER)"));
  {
    // Left without commit, so the end of the block must undo the insert; the count after it is 0.
    auto tx = sql::Transaction::begin(db);
    ASSERT_TRUE(tx) << tx.error();
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES(1)"));
  }
  EXPECT_EQ(count(db, "t"), 0);
  {
    auto tx = sql::Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES(2)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count(db, "t"), 1);
}

TEST_F(SqliteTest, KeptStatementWorksAgainAfterAFailedStep) {
  sql::Database db = open();
  ASSERT_TRUE(db.exec("CREATE TABLE t(v INTEGER UNIQUE)"));
  auto ins = sql::Statement::prepare(db, "INSERT INTO t VALUES(?)");
  ASSERT_TRUE(ins);
  const struct {
    std::int64_t v;
    bool ok;
  } steps[] = {{1, true}, {1, false}, {2, true}};
  for (const auto& step : steps) {
    // Holds the kept statement for one turn of the loop. SQLite refuses new values on a statement
    // that has been stepped and not reset, so the third insert works only if the failed second one
    // was cleaned up.
    sql::InUse q(*ins);
    q->bind(1, step.v);
    auto done = q->run();
    EXPECT_EQ(done.ok(), step.ok) << step.v;
    if (!step.ok) {
      EXPECT_NE(done.error().find("UNIQUE"), std::string::npos) << done.error();
      // The low byte of an extended result code is the primary one: a unique violation is 2067,
      // and 2067 & 0xff is 19, SQLITE_CONSTRAINT.
      EXPECT_EQ(db.lastFailureCode() & 0xff, SQLITE_CONSTRAINT);
    }
  }
  EXPECT_EQ(count(db, "t"), 2);
}

TEST_F(SqliteTest, ColumnsAreReadByNameWhateverTheirPlace) {
  sql::Database db = open();
  // The query yields b, c, a while the list asks for a, b, c; the indexes below follow the list,
  // so 0 is a.
  auto s = sql::Statement::prepare(db, "SELECT 'x' AS b, NULL AS c, 7 AS a", {"a", "b", "c"});
  ASSERT_TRUE(s) << s.error();
  auto row = s->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(s->i64(0), 7);
  EXPECT_EQ(s->text(1), "x");
  EXPECT_EQ(s->opt(2), std::nullopt);
  EXPECT_EQ(s->opt(0), 7);

  // A column the query lacks fails at prepare, with its name in the message, before any row is
  // read.
  auto missing = sql::Statement::prepare(db, "SELECT 1 AS a", {"a", "started_ms"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("started_ms"), std::string::npos) << missing.error();
}

// A row that fails in the middle of a batch takes the whole batch with it,
// whichever table it is in; the store's kept statements then write as before.
TEST_F(SqliteTest, AppendFailingHalfwayWritesNothingAndTheNextOneWorks) {
  { ASSERT_TRUE(Store::open(path_)); }
  // The tables must exist before a trigger can be put on them, which is why a store was opened and
  // closed first. The triggers stay in the file and act on the store opened next.
  execOutside(
      "CREATE TRIGGER refuse_request BEFORE INSERT ON requests WHEN NEW.path = 'refused'"
      " BEGIN SELECT RAISE(ABORT, 'request refused'); END;"
      "CREATE TRIGGER refuse_event BEFORE INSERT ON events WHEN NEW.kind = 'refused'"
      " BEGIN SELECT RAISE(ABORT, 'event refused'); END;");
  auto opened = Store::open(path_);
  ASSERT_TRUE(opened) << opened.error();
  Store& store = *opened->store;

  struct Case {
    std::vector<Record> records;
    std::vector<Event> events;
    const char* why;
  };
  // The first batch fails on its second record of three, the second on its second event, after
  // rows that are valid by themselves.
  const Case cases[] = {
      {{rec(1, "/a"), rec(2, "refused"), rec(3, "/c")}, {{1, "paused", ""}}, "request refused"},
      {{rec(1, "/a"), rec(2, "/b")}, {{1, "paused", ""}, {2, "refused", ""}}, "event refused"},
  };
  // Both batches go through the same store, so a transaction or statement left open by the first
  // would spoil the second.
  for (const Case& c : cases) {
    auto wrote = store.append(c.records, c.events);
    ASSERT_FALSE(wrote) << c.why;
    EXPECT_NE(wrote.error().find(c.why), std::string::npos) << wrote.error();
    EXPECT_EQ(store.latest(10)->size(), 0u) << c.why;
    EXPECT_EQ(store.events(0, INT64_MAX)->size(), 0u) << c.why;
  }

  ASSERT_TRUE(store.append({rec(5, "/e"), rec(6, "/f")}, {{5, "resumed", ""}}));
  auto rows = store.latest(10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].path, "/f");
  EXPECT_EQ(store.events(0, INT64_MAX)->size(), 1u);
}

// A read stopped early must not keep its snapshot: an open read would stop
// the log from ever being folded back into the file.
TEST_F(SqliteTest, ReadStoppedEarlyHoldsNoSnapshot) {
  auto opened = Store::open(path_);
  ASSERT_TRUE(opened);
  Store& store = *opened->store;
  ASSERT_TRUE(store.append({rec(1, "/a"), rec(2, "/b"), rec(3, "/c")}, {}));
  int seen = 0;
  // The callback returns true for the first record and false for the second, which ends the read
  // with a third one still to come. Stopping early counts as success.
  ASSERT_TRUE(store.eachRecord(0, INT64_MAX, -1, [&](const Record&) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  // The first column is 0 when the checkpoint ran through and 1 when another connection blocked
  // it.
  EXPECT_EQ(sqlite3_column_int(s, 0), 0) << "the checkpoint was blocked by a reader";
  sqlite3_finalize(s);
  sqlite3_close(other);
  // TRUNCATE cuts the log to zero bytes. The file itself is still there to measure because the
  // store remains open.
  EXPECT_EQ(fs::file_size(path_ + "-wal"), 0u);

  // The same kept statement reads from the start again.
  std::vector<std::string> paths;
  // With a limit of 2 out of three records, the newest two are chosen and handed over oldest
  // first.
  ASSERT_TRUE(store.eachRecord(0, INT64_MAX, 2, [&](const Record& r) {
    paths.push_back(r.path);
    return true;
  }));
  EXPECT_EQ(paths, (std::vector<std::string>{"/b", "/c"}));
}

}  // namespace
}  // namespace orvane::ledger
