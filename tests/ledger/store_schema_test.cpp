// The ledger file's schema version: a file from 0.2.1 (kept as written by
// that version) is migrated and keeps every row; a file from a newer version
// is read but never changed.
#include "ledger/store.h"

#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvane::ledger {
namespace {

namespace fs = std::filesystem;

// Runs Store against a ledger path in a temporary folder made anew for each test, then judges the
// result from outside Store: a separate SQLite connection gives the version number, the raw bytes
// show a change, and the folder's listing shows files left beside the ledger. A test that needs an
// old ledger copies the fixture in before the first open, because opening is what migrates a file
// or, where there is none, creates it. The version helpers open and close a connection of their
// own, so nothing stays held between calls.
class SchemaTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's in place, so the template has to be a writable array. Only the folder
  // is made here; the ledger path stays empty until a test fills it.
  SchemaTest() {
    char tmpl[] = "/tmp/orvane-schema-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/ledger.db";
  }
  ~SchemaTest() override { fs::remove_all(dir_); }

  // Works on a copy, so migrating never alters the fixture. copy_file throws when the target
  // exists, so call this before any open and once per test.
  void copyFixture() { fs::copy_file(std::string(ORVANE_LEDGER_FIXTURES) + "/ledger-0.2.1.db", path_); }

  // Straight through SQLite, as another program would.
  int userVersion() {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr);
    // -1 means no row came back, which stays distinct from 0, the value SQLite gives a file whose
    // version was never set.
    int v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
    sqlite3_finalize(s);
    sqlite3_close(db);
    return v;
  }
  void setUserVersion(int v) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, ("PRAGMA user_version=" + std::to_string(v)).c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  std::string bytes() {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_, path_;
};

TEST_F(SchemaTest, FileFromBeforeTheVersionIsMigratedWithEveryRow) {
  copyFixture();
  // Checks the premise: a fixture already carrying a version would not exercise the migration.
  ASSERT_EQ(userVersion(), 0);
  {
    auto opened = Store::open(path_);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_FALSE(opened->note);
    Store& store = *opened->store;
    EXPECT_FALSE(store.readOnly());
    auto rows = store.latest(10);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    // The test takes rows as newest first, so back() is the oldest of the three.
    const Record& first = rows->back();
    EXPECT_EQ(first.startedMs, 1765800000000);
    EXPECT_EQ(first.path, "/api/paas/v4/chat/completions");
    EXPECT_EQ(first.model, "glm-4.6");
    EXPECT_TRUE(first.streamed);
    EXPECT_EQ(first.headMs, 120);
    EXPECT_EQ(first.promptTokens, 40);
    EXPECT_EQ(first.completionTokens, 300);
    EXPECT_EQ(rows->front().ending, "cancelled");
    EXPECT_EQ(rows->front().headMs, std::nullopt);
    auto events = store.events(0, INT64_MAX);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 2u);
    EXPECT_EQ((*events)[0].kind, "paused");
    EXPECT_EQ((*events)[0].detail, "quota");
    // Moved on by 1,000,000 ms, the copy has a start time of its own. Appending it shows the
    // migrated file takes writes, and makes the count after reopening 3 + 1 = 4.
    Record more = first;
    more.startedMs += 1000000;
    ASSERT_TRUE(store.append({more}, {}));
  }
  EXPECT_EQ(userVersion(), kSchemaVersion);
  // A second open finds nothing to do and loses nothing.
  auto again = Store::open(path_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->store->latest(10)->size(), 4u);
  for (const std::string& name : names()) EXPECT_EQ(name.find("broken"), std::string::npos) << name;
}

TEST_F(SchemaTest, FileFromBeforeTheVersionIsReadRightAfterAnUpgrade) {
  // `log` or `stats` may come before the relay has run once on it.
  copyFixture();
  auto reader = Store::openExisting(path_);
  ASSERT_TRUE(reader) << reader.error();
  auto rows = (*reader)->latest(10);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->size(), 3u);
  auto totals = (*reader)->totals(0, INT64_MAX);
  ASSERT_TRUE(totals) << totals.error();
  EXPECT_EQ(totals->estimatedTokens, 0);
  // The reader is still open here, so a separate connection seeing the new version means the
  // migration is already committed.
  EXPECT_EQ(userVersion(), kSchemaVersion);
}

TEST_F(SchemaTest, NewFileCarriesTheVersion) {
  { ASSERT_TRUE(Store::open(path_)); }
  EXPECT_EQ(userVersion(), kSchemaVersion);
}

TEST_F(SchemaTest, FileFromANewerVersionIsReadButNeverChanged) {
  copyFixture();
  // A newer version's file holds every column of this one's.
  ASSERT_TRUE(Store::open(path_));
  setUserVersion(kSchemaVersion + 1);
  // Taken after the version is raised, so the test's own write is part of the baseline and a later
  // difference comes from Store.
  const std::string before = bytes();
  {
    auto opened = Store::open(path_);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(opened->note);
    EXPECT_EQ(opened->note->kind, NoteKind::NewerVersion);
    EXPECT_EQ(opened->note->values,
              (std::vector<std::string>{path_, std::to_string(kSchemaVersion + 1), std::to_string(kSchemaVersion)}));
    Store& store = *opened->store;
    EXPECT_TRUE(store.readOnly());
    ASSERT_TRUE(store.latest(10));
    EXPECT_EQ(store.latest(10)->size(), 3u);
    auto wrote = store.append({Record{}}, {Event{1, "paused", ""}});
    ASSERT_FALSE(wrote);
    EXPECT_NE(wrote.error().find("newer version"), std::string::npos) << wrote.error();
    // The widest possible limit: a prune that ran despite the refusal would show as missing rows
    // in the reader's count below.
    EXPECT_FALSE(store.prune(INT64_MAX));

    auto reader = Store::openExisting(path_);
    ASSERT_TRUE(reader);
    EXPECT_TRUE((*reader)->readOnly());
    EXPECT_EQ((*reader)->latest(10)->size(), 3u);
  }
  // Compared once both the store and the reader are gone, so a write made while closing would be
  // caught too.
  EXPECT_EQ(bytes(), before);
  EXPECT_EQ(userVersion(), kSchemaVersion + 1);
  for (const std::string& name : names()) EXPECT_EQ(name.find("broken"), std::string::npos) << name;
}

}  // namespace
}  // namespace orvane::ledger
