// The ledger's file and its writer: what is kept and read back, a file that
// cannot be read, a file locked by someone else, and a kill in mid-write.
#include "ledger/ledger.h"
#include "ledger/metrics_lines.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ledger/day.h"

namespace orvane::ledger {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Tests the store directly and then the ledger with its background writer, on real files. A
// request enters through the observer's begin, head, data and ended calls, waits in a bounded
// queue and is committed in batches; sync() waits for that, after which a fresh connection can
// count the rows. Tests that use files declare their TempDir first, so the directory goes only
// after the stores and ledgers in it are closed.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/orvane-ledger-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(dir_); }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// 2026-12-15 00:00 in the platform's day (UTC+8) is 2026-12-14 16:00 UTC.
constexpr std::int64_t kDay = 1797292800000 - kPlatformOffsetMs;

// Fixes all that the tests don't vary. A nullopt token count stands for usage the provider did not
// report.
Record rec(std::int64_t at, std::string model, std::optional<std::int64_t> p, std::optional<std::int64_t> c,
           std::string ending = "end") {
  Record r;
  r.startedMs = at;
  r.path = "/api/paas/v4/chat/completions";
  r.model = std::move(model);
  r.status = 200;
  r.ending = std::move(ending);
  r.headMs = 12;
  r.totalMs = 340;
  r.requestBytes = 100;
  r.answerBytes = 2000;
  r.promptTokens = p;
  r.completionTokens = c;
  return r;
}

// -1 for a file that cannot be examined, so a missing one fails the comparison with 0600.
int mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Opens its own store and so counts committed rows only. -1 marks a failure, which keeps it apart
// from an empty ledger and lets a polling loop simply try again.
std::int64_t rows(const std::string& path) {
  auto s = Store::openExisting(path);
  if (!s) return -1;
  auto t = (*s)->totals(0, INT64_MAX);
  return t ? t->requests : -1;
}

TEST(LedgerStore, KeepsRecordsAndCountsByThePlatformsDay) {
  TempDir d;
  auto opened = Store::open(d.file("ledger.db"));
  ASSERT_TRUE(opened) << opened.error();
  // No note, because there was no earlier file to say anything about.
  EXPECT_FALSE(opened->note);
  Store& s = *opened->store;
  // The first and last records lie just outside the day on either side, so a wrong comparison at
  // either end changes the totals below.
  std::vector<Record> records = {
      rec(kDay - 1, "glm-4.6", 1000, 1000),              // yesterday, a millisecond before midnight
      rec(kDay, "glm-4.6", 10, 20),                      // today's first millisecond
      rec(kDay + 3600000, "glm-4.5-air", 5, std::nullopt),
      rec(kDay + 7200000, "glm-4.6", 1, 2, "cancelled"),
      rec(kDay + 7200001, "", std::nullopt, std::nullopt, "upstream_failed"),
      rec(kDay + kDayMs, "glm-4.6", 7, 7),               // tomorrow
  };
  ASSERT_TRUE(s.append(records, {{kDay + 60000, "paused", "已暂停：不在出租时段，08:00 恢复"}}));

  // The range includes its start and excludes its end: kDay itself counts, kDay + kDayMs does not.
  auto today = s.totals(kDay, kDay + kDayMs);
  ASSERT_TRUE(today);
  EXPECT_EQ(today->requests, 4);
  // 10 + 5 + 1 = 16 prompt tokens and 20 + 2 = 22 completion tokens; a missing count adds nothing.
  EXPECT_EQ(today->promptTokens, 16);
  EXPECT_EQ(today->completionTokens, 22);
  // Only the record with neither count is unknown. The one with 5 prompt tokens and no completion
  // count is not.
  EXPECT_EQ(today->unknownUsage, 1);

  auto models = s.byModel(kDay, kDay + kDayMs);
  ASSERT_TRUE(models);
  // The model with the most requests comes first, and requests without a model keep a group of
  // their own under the empty name.
  ASSERT_EQ(models->size(), 3u);
  EXPECT_EQ((*models)[0].model, "glm-4.6");
  EXPECT_EQ((*models)[0].totals.requests, 2);
  EXPECT_EQ((*models)[0].totals.promptTokens, 11);
  EXPECT_EQ((*models)[1].model, "glm-4.5-air");
  EXPECT_EQ((*models)[2].model, "");

  auto latest = s.latest(2);
  ASSERT_TRUE(latest);
  ASSERT_EQ(latest->size(), 2u);
  // Newest first: tomorrow's record, then the one at kDay + 7200001.
  EXPECT_EQ((*latest)[0].startedMs, kDay + kDayMs);
  EXPECT_EQ((*latest)[1].ending, "upstream_failed");
  EXPECT_FALSE((*latest)[1].promptTokens);

  auto since = s.since(kDay);
  ASSERT_TRUE(since);
  // Oldest first, the start included and no upper end, so tomorrow's record is there and only
  // yesterday's is left out.
  ASSERT_EQ(since->size(), 5u);
  EXPECT_EQ((*since)[1].model, "glm-4.5-air");
  EXPECT_EQ((*since)[1].promptTokens, 5);
  // A missing count is read back as missing, not as 0.
  EXPECT_FALSE((*since)[1].completionTokens);
  EXPECT_EQ((*since)[0].headMs, 12);

  auto events = s.events(kDay, kDay + kDayMs);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].kind, "paused");

  // Removes what started before the given moment. Of six records only the one at kDay - 1 goes;
  // the one at exactly kDay stays.
  ASSERT_TRUE(s.prune(kDay));
  EXPECT_EQ(s.totals(0, INT64_MAX)->requests, 5);
  EXPECT_EQ(platformDate(kDay), "2026-12-15");
  EXPECT_EQ(platformDate(kDay - 1), "2026-12-14");
  std::int64_t parsed = 0;
  EXPECT_TRUE(parsePlatformDate("2026-12-15", parsed));
  EXPECT_EQ(parsed, kDay);
  // The date must exist in the calendar, and nothing may follow it.
  EXPECT_FALSE(parsePlatformDate("2026-02-30", parsed));
  EXPECT_FALSE(parsePlatformDate("2026-12-15x", parsed));
}

TEST(LedgerStore, PrivateFileAndWriteAheadLog) {
  TempDir d;
  const std::string path = d.file("ledger.db");
  auto l = Ledger::open(path);
  ASSERT_TRUE(l) << l.error();
  (*l)->observer()->begin("POST", "/api/paas/v4/x", "{}")->ended("end");
  ASSERT_TRUE((*l)->sync());
  // Checked while the ledger is still open: SQLite removes the -wal and -shm files when the last
  // connection closes.
  EXPECT_EQ(mode(path), 0600);
  EXPECT_EQ(mode(path + "-wal"), 0600);
  EXPECT_EQ(mode(path + "-shm"), 0600);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // Write-ahead mode is stored in the database file, so a plain connection that sets nothing still
  // reports it.
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST(LedgerStore, UnreadableFileIsMovedAsideAndANewOneBegins) {
  // The first text has no SQLite header. The second has the right 16-byte header and junk after
  // it, so looking at the header alone would not find it out. The zero byte is added separately
  // because a string built from a literal stops at the first one.
  const std::string contents[] = {
      std::string("this is no database, just text that happens to sit where the ledger goes\n"),
      std::string("SQLite format 3") + std::string(1, '\0') + std::string(4000, '\x5a'),
  };
  for (const auto& garbage : contents) {
    TempDir d;
    const std::string path = d.file("ledger.db");
    std::ofstream(path, std::ios::binary) << garbage;
    std::vector<std::string> lines;
    LedgerOptions o;
    o.log = [&](const Note& n) { lines.push_back(sayNote(n)); };
    auto l = Ledger::open(path, o);
    ASSERT_TRUE(l) << l.error();
    // Exactly one line: the move is reported, and nothing else is.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("moved aside to " + path + ".broken-"), std::string::npos) << lines[0];
    int aside = 0;
    for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) {
      // rfind with position 0 matches only at the start, so this skips names without the prefix.
      if (e.path().filename().string().rfind("ledger.db.broken-", 0) != 0) continue;
      ++aside;
      std::ifstream in(e.path(), std::ios::binary);
      std::string kept((std::istreambuf_iterator<char>(in)), {});
      // The old file is kept byte for byte under its new name.
      EXPECT_EQ(kept, garbage);
    }
    EXPECT_EQ(aside, 1);
    (*l)->observer()->begin("GET", "/api/paas/v4/models", "")->ended("end");
    ASSERT_TRUE((*l)->sync());
    // Closes the ledger before the rows are counted through another store.
    l->reset();
    EXPECT_EQ(rows(path), 1);
  }
}

// Someone else holds the file for writing: every hand-over returns at once,
// what the queue cannot hold (by count, or by the memory the records hold)
// is counted, and the writer catches up after.
TEST(LedgerWriter, LockedFileDropsBeyondTheQueueAndNeverBlocks) {
  struct Bound {
    const char* name;
    std::size_t records;
    std::size_t bytes;
  };
  // Each round makes one limit bind. The first allows 16 records under the default byte limit. The
  // second allows 4096, which 200 records cannot reach, but only the bytes of 16 bare Finished
  // objects.
  const Bound bounds[] = {{"records", 16, LedgerOptions{}.queueBytes}, {"bytes", 4096, 16 * sizeof(Finished)}};
  for (const Bound& bound : bounds) {
    SCOPED_TRACE(bound.name);
    TempDir d;
    const std::string path = d.file("ledger.db");
    std::vector<std::string> lines;
    // The log callback may run on the writer's thread while the test goes on, so the lines are
    // shared under this mutex.
    std::mutex linesMu;
    LedgerOptions o;
    o.queueCapacity = bound.records;
    o.queueBytes = bound.bytes;
    o.commitEvery = 20ms;
    o.busyWaitMs = 5;
    o.log = [&](const Note& n) {
      std::lock_guard lock(linesMu);
      lines.push_back(sayNote(n));
    };
    auto l = Ledger::open(path, o);
    ASSERT_TRUE(l) << l.error();

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // The writer may be inside a commit of its own at this moment: wait for it.
    sqlite3_busy_timeout(other, 30000);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    const int kRecords = 200;
    // One whole request per turn. The usage text is 51 bytes long, the size passed with it, and
    // its single prompt token lets the token counter be compared with the number of records
    // further down.
    for (int i = 0; i < kRecords; ++i) {
      auto tap = (*l)->observer()->begin("POST", "/api/paas/v4/chat/completions", R"({"model":"glm-4.6"})");
      tap->head(200, {});
      tap->data(R"({"usage":{"prompt_tokens":1,"completion_tokens":2}})", 51);
      tap->ended("end");
    }
    // The writer has met the lock and says so.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((*l)->behind().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE((*l)->behind().empty());
    const std::uint64_t dropped = (*l)->counters().dropped.load();
    // At most a queue's worth waiting and one batch in hand; the rest dropped.
    EXPECT_GE(dropped, static_cast<std::uint64_t>(kRecords - 2 * 16));
    EXPECT_LE(dropped, static_cast<std::uint64_t>(kRecords));

    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    ASSERT_TRUE((*l)->sync(30s));
    EXPECT_TRUE((*l)->behind().empty());
    // No record is lost without being counted: each of the 200 is either written or dropped.
    EXPECT_EQ((*l)->counters().written.load() + (*l)->counters().dropped.load(), static_cast<std::uint64_t>(kRecords));
    EXPECT_EQ(rows(path), static_cast<std::int64_t>((*l)->counters().written.load()));
    // With one prompt token per record the two counters must agree, so a dropped record adds no
    // tokens.
    EXPECT_EQ((*l)->counters().promptTokens.load(), (*l)->counters().written.load());
    std::lock_guard lock(linesMu);
    // The order is fixed, the trouble first and the recovery after it; further lines are allowed.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[0].find("falls behind"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("writes again"), std::string::npos) << lines[1];
  }
}

// kill -9 while records are being written: the file opens afterwards and
// holds every record whose commit was confirmed before the kill.
TEST(LedgerWriter, KillDuringWritesKeepsEveryCommittedRecord) {
  TempDir d;
  const std::string path = d.file("ledger.db");
  int confirmed[2];
  ASSERT_EQ(pipe(confirmed), 0);
  // The child runs a ledger of its own and leaves by _exit or by the kill, so it does not go on
  // into the rest of the test program.
  pid_t child = fork();
  if (child == 0) {
    close(confirmed[0]);
    LedgerOptions o;
    o.commitEvery = 5ms;
    auto l = Ledger::open(path, o);
    if (!l) _exit(2);
    for (std::uint32_t n = 1;; ++n) {
      (*l)->observer()->begin("POST", "/api/paas/v4/x", "")->ended("end");
      // The count is sent only after a successful sync, so each number in the pipe stands for
      // records already committed.
      if (n % 25 == 0 && (*l)->sync()) {
        std::uint32_t done = static_cast<std::uint32_t>((*l)->counters().written.load());
        if (write(confirmed[1], &done, sizeof done) != sizeof done) _exit(3);
      }
    }
  }
  // The parent must give up its copy of the write end. Otherwise a child that died early would
  // leave the read below waiting for ever instead of returning end of file.
  close(confirmed[1]);
  // last keeps the highest confirmed count; reading stops once it reaches 500 or the pipe closes.
  std::uint32_t last = 0, got = 0;
  while (last < 500 && read(confirmed[0], &got, sizeof got) == sizeof got) last = got;
  kill(child, SIGKILL);
  // Waits until the child is really gone, so that its hold on the file has ended before the file
  // is opened again.
  waitpid(child, nullptr, 0);
  close(confirmed[0]);
  ASSERT_GE(last, 500u);

  std::vector<std::string> lines;
  LedgerOptions o;
  o.log = [&](const Note& n) { lines.push_back(sayNote(n)); };
  auto l = Ledger::open(path, o);
  ASSERT_TRUE(l) << l.error();
  // The file left by the kill opens without a word; in particular it is not moved aside as broken.
  EXPECT_TRUE(lines.empty()) << lines[0];
  l->reset();
  // At least, not exactly: more commits may have gone through between the last number read and the
  // kill.
  EXPECT_GE(rows(path), static_cast<std::int64_t>(last));
}

TEST(LedgerWriter, PrunesWhatIsOlderThanTheRetention) {
  TempDir d;
  const std::string path = d.file("ledger.db");
  const std::int64_t now = kDay + 12 * 3600000;
  {
    auto s = Store::open(path);
    ASSERT_TRUE(s);
    // The default retention has to lie between the two records' ages: the one of 91 days goes and
    // the one of 89 days stays.
    ASSERT_TRUE(s->store->append({rec(now - 91 * kDayMs, "a", 1, 1), rec(now - 89 * kDayMs, "b", 1, 1)},
                                 {{now - 95 * kDayMs, "paused", "x"}}));
  }
  LedgerOptions o;
  o.commitEvery = 5ms;
  // A fixed clock ties the pruning limit to the same moment the records' ages are counted from.
  o.wallClock = [now] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(now)); };
  auto l = Ledger::open(path, o);
  ASSERT_TRUE(l);
  (*l)->note({now, "resumed", ""});
  ASSERT_TRUE((*l)->sync());
  // The first prune follows the first round.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (rows(path) != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rows(path), 1);
  l->reset();
  auto s = Store::openExisting(path);
  ASSERT_TRUE(s);
  // Events are pruned too: the one 95 days old is gone and "resumed" remains.
  EXPECT_EQ((*s)->events(0, INT64_MAX)->size(), 1u);
}

// Before any answer has reported its usage the tokens are unknown: no
// tokens series that would read 0, only the count of answers without one.
TEST(LedgerMetrics, UnknownTokensAreAbsentNotZero) {
  Counters c;
  std::string none;
  appendMetrics(none, c);
  EXPECT_EQ(none.find("orvane_relay_tokens_total{"), std::string::npos) << none;
  // The count of answers without usage is printed even at 0; only the token series is held back.
  EXPECT_NE(none.find("orvane_relay_usage_reports_total{report=\"absent\"} 0\n"), std::string::npos) << none;
  c.usageUnreported = 5;
  c.usageReported = 1;
  std::string some;
  appendMetrics(some, c);
  // One report has arrived, so 0 is now a known value and the series appears.
  EXPECT_NE(some.find("orvane_relay_tokens_total{direction=\"prompt\"} 0\n"), std::string::npos) << some;
  EXPECT_NE(some.find("orvane_relay_usage_reports_total{report=\"absent\"} 5\n"), std::string::npos) << some;
}

}  // namespace
}  // namespace orvane::ledger
