#include "ledger/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>

#include "ledger/day.h"

namespace orvane::ledger {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS requests("
    " id INTEGER PRIMARY KEY,"
    " started_ms INTEGER NOT NULL,"
    " path TEXT NOT NULL,"
    " model TEXT,"
    " streamed INTEGER NOT NULL,"
    " status INTEGER NOT NULL,"
    " ending TEXT NOT NULL,"
    " head_ms INTEGER,"
    " total_ms INTEGER NOT NULL,"
    " request_bytes INTEGER NOT NULL,"
    " answer_bytes INTEGER NOT NULL,"
    " prompt_tokens INTEGER,"
    " completion_tokens INTEGER);"
    "CREATE INDEX IF NOT EXISTS requests_started ON requests(started_ms);"
    "CREATE TABLE IF NOT EXISTS events("
    " id INTEGER PRIMARY KEY,"
    " at_ms INTEGER NOT NULL,"
    " kind TEXT NOT NULL,"
    " detail TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS events_at ON events(at_ms);";

// Step i takes a file from schema version i to i + 1. Version 0 is a file
// from before the version was kept (0.2.1 and earlier): its tables are
// version 1's, which the step creates only where they are missing (a new file).
// Version 2 keeps the tokens an answer without a usage report was counted as
// toward the daily cap (an estimate from its bytes).
constexpr const char* kMigrations[] = {kSchema, "ALTER TABLE requests ADD COLUMN estimated_tokens INTEGER;"};
static_assert(std::size(kMigrations) == static_cast<std::size_t>(kSchemaVersion), "one step per schema version");

constexpr const char* kColumns =
    "started_ms, path, model, streamed, status, ending, head_ms, total_ms, request_bytes, answer_bytes, "
    "prompt_tokens, completion_tokens, estimated_tokens";

// Statement that finalizes itself on every way out.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Stmt() { sqlite3_finalize(s_); }
  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() { return s_; }
  void bind(int i, std::int64_t v) { sqlite3_bind_int64(s_, i, v); }
  void bind(int i, const std::string& v) { sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  void bindOpt(int i, const std::optional<std::int64_t>& v) {
    if (v) bind(i, *v);
    else sqlite3_bind_null(s_, i);
  }
  void bindText(int i, const std::string& v) {
    if (v.empty()) sqlite3_bind_null(s_, i);
    else bind(i, v);
  }
  std::int64_t i64(int c) { return sqlite3_column_int64(s_, c); }
  std::optional<std::int64_t> opt(int c) {
    if (sqlite3_column_type(s_, c) == SQLITE_NULL) return std::nullopt;
    return i64(c);
  }
  std::string text(int c) {
    auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s_, c));
    return t ? std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(s_, c))) : std::string();
  }

 private:
  sqlite3_stmt* s_ = nullptr;
  int rc_;
};

Record readRecord(Stmt& s) {
  Record r;
  r.startedMs = s.i64(0);
  r.path = s.text(1);
  r.model = s.text(2);
  r.streamed = s.i64(3) != 0;
  r.status = static_cast<int>(s.i64(4));
  r.ending = s.text(5);
  r.headMs = s.opt(6);
  r.totalMs = s.i64(7);
  r.requestBytes = s.i64(8);
  r.answerBytes = s.i64(9);
  r.promptTokens = s.opt(10);
  r.completionTokens = s.opt(11);
  r.estimatedTokens = s.opt(12);
  return r;
}

bool unreadable(int rc) {
  rc &= 0xff;
  return rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT;
}

Result<sqlite3*> connect(const std::string& path, int flags, int busyWaitMs) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string err = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail(path + ": " + err);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busyWaitMs);
  // Appends touch a few pages at the end of the table and its index; reads
  // are a day's rows at most, and the system's own cache holds the file:
  // a small cache keeps a long-running relay's memory where it started.
  sqlite3_exec(db, "PRAGMA cache_size=-256", nullptr, nullptr, nullptr);
  return db;
}

// One statement; on failure `err` says why.
int execute(sqlite3* db, const char* sql, std::string& err) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) err = sqlite3_errmsg(db);
  return rc;
}

// The file's schema version; the result code tells a broken file from a busy one.
int readVersion(sqlite3* db, int& version, std::string& err) {
  Stmt s(db, "PRAGMA user_version");
  int rc = s.ok() ? sqlite3_step(s.get()) : sqlite3_errcode(db);
  if (rc != SQLITE_ROW) {
    err = sqlite3_errmsg(db);
    return rc == SQLITE_DONE ? SQLITE_CORRUPT : rc;
  }
  version = static_cast<int>(s.i64(0));
  return SQLITE_OK;
}

// Every step from the file's version to this one's, and the new version, in
// one transaction: a failure or a kill leaves the file as it was.
int migrate(sqlite3* db, std::string& err) {
  auto run = [&](const char* sql) { return execute(db, sql, err); };
  if (int rc = run("BEGIN IMMEDIATE"); rc != SQLITE_OK) return rc;
  // Read again under the write lock: another process may have migrated it.
  int version = 0;
  int rc = readVersion(db, version, err);
  if (rc == SQLITE_OK && version > kSchemaVersion) {
    err = "written by a newer version of Orvane";
    rc = SQLITE_READONLY;
  }
  for (int step = version; rc == SQLITE_OK && step < kSchemaVersion; ++step) rc = run(kMigrations[step]);
  if (rc == SQLITE_OK && version != kSchemaVersion)
    rc = run(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
  if (rc == SQLITE_OK) rc = run("COMMIT");
  if (rc != SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return rc;
}

// Write-ahead log, schema, and a quick look that the file is whole. The
// result code tells a broken file from a busy one.
int prepare(sqlite3* db, std::string& err) {
  auto run = [&](const char* sql) { return execute(db, sql, err); };
  if (int rc = run("PRAGMA journal_mode=WAL"); rc != SQLITE_OK) return rc;
  // Each commit reaches the log on disk; the log reaches the file at checkpoints.
  if (int rc = run("PRAGMA synchronous=NORMAL"); rc != SQLITE_OK) return rc;
  if (int rc = migrate(db, err); rc != SQLITE_OK) return rc;
  Stmt check(db, "PRAGMA quick_check");
  if (!check.ok()) {
    err = sqlite3_errmsg(db);
    return sqlite3_errcode(db);
  }
  int rc = sqlite3_step(check.get());
  if (rc != SQLITE_ROW) {
    err = sqlite3_errmsg(db);
    return rc;
  }
  std::string verdict = check.text(0);
  if (verdict != "ok") {
    err = verdict;
    return SQLITE_CORRUPT;
  }
  return SQLITE_OK;
}

std::string stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// A file written by a newer version: opened again read-only, so that nothing
// this version does can change it. Null when it is not newer (or unreadable:
// the caller's usual path decides).
Result<sqlite3*> reopenIfNewer(sqlite3* db, const std::string& path, int busyWaitMs, int& version) {
  std::string err;
  version = 0;
  if (readVersion(db, version, err) != SQLITE_OK || version <= kSchemaVersion) return static_cast<sqlite3*>(nullptr);
  sqlite3_close(db);
  return connect(path, SQLITE_OPEN_READONLY, busyWaitMs);
}

}  // namespace

Result<Store::Opened> Store::open(const std::string& path, int busyWaitMs) {
  // Created private before SQLite sees it; its log files take the same mode.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(path + ": " + std::strerror(errno));
  fchmod(fd, 0600);
  ::close(fd);

  Opened out;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto db = connect(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, busyWaitMs);
    if (!db) return db.context("");
    int version = 0;
    auto readOnly = reopenIfNewer(*db, path, busyWaitMs, version);
    if (!readOnly) return readOnly.context("");
    if (*readOnly) {
      out.store.reset(new Store(*readOnly, true));
      out.note = "ledger " + path + " was written by a newer version of Orvane (schema " + std::to_string(version) +
                 ", this version knows " + std::to_string(kSchemaVersion) +
                 "); it is open read-only and left as it is, so nothing relayed now is recorded";
      return out;
    }
    std::string err;
    int rc = prepare(*db, err);
    if (rc == SQLITE_OK) {
      out.store.reset(new Store(*db));
      return out;
    }
    sqlite3_close(*db);
    if (!unreadable(rc) || attempt > 0) return fail(path + ": " + err);
    // Kept, not deleted: the user may want to look at it.
    std::string aside = path + ".broken-" + stamp();
    for (const char* suffix : {"-wal", "-shm"}) {
      std::string from = path + suffix;
      if (::access(from.c_str(), F_OK) == 0) ::rename(from.c_str(), (aside + suffix).c_str());
    }
    if (::rename(path.c_str(), aside.c_str()) != 0) return fail(path + ": " + err + "; cannot move it aside: " + std::strerror(errno));
    out.note = "ledger " + path + " could not be read (" + err + "); moved aside to " + aside + ", a new ledger begins";
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
  }
  return fail(path + ": cannot be opened");
}

Result<std::unique_ptr<Store>> Store::openExisting(const std::string& path, int busyWaitMs) {
  if (::access(path.c_str(), F_OK) != 0) return fail(path + ": " + std::strerror(errno));
  auto db = connect(path, SQLITE_OPEN_READWRITE, busyWaitMs);
  if (!db) return db.context("");
  int version = 0;
  auto readOnly = reopenIfNewer(*db, path, busyWaitMs, version);
  if (!readOnly) return readOnly.context("");
  if (*readOnly) return std::unique_ptr<Store>(new Store(*readOnly, true));
  return std::unique_ptr<Store>(new Store(*db));
}

Result<void> Store::refuseWrite() const {
  return fail("the ledger was written by a newer version of Orvane and is open read-only");
}

Store::~Store() { sqlite3_close(db_); }

std::string Store::error() const { return sqlite3_errmsg(db_); }

Result<void> Store::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(error());
  return {};
}

Result<void> Store::append(const std::vector<Record>& records, const std::vector<Event>& events) {
  if (readOnly_) return refuseWrite();
  // IMMEDIATE: a locked file fails here, before any row is prepared.
  if (auto r = exec("BEGIN IMMEDIATE"); !r) return r;
  auto rollback = [&](std::string why) -> Result<void> {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(std::move(why));
  };
  {
    Stmt ins(db_, (std::string("INSERT INTO requests(") + kColumns + ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)").c_str());
    if (!ins.ok()) return rollback(error());
    for (const Record& r : records) {
      ins.bind(1, r.startedMs);
      ins.bind(2, r.path);
      ins.bindText(3, r.model);
      ins.bind(4, r.streamed ? 1 : 0);
      ins.bind(5, r.status);
      ins.bind(6, r.ending);
      ins.bindOpt(7, r.headMs);
      ins.bind(8, r.totalMs);
      ins.bind(9, r.requestBytes);
      ins.bind(10, r.answerBytes);
      ins.bindOpt(11, r.promptTokens);
      ins.bindOpt(12, r.completionTokens);
      ins.bindOpt(13, r.estimatedTokens);
      if (sqlite3_step(ins.get()) != SQLITE_DONE) return rollback(error());
      sqlite3_reset(ins.get());
    }
    Stmt ev(db_, "INSERT INTO events(at_ms, kind, detail) VALUES(?,?,?)");
    if (!ev.ok()) return rollback(error());
    for (const Event& e : events) {
      ev.bind(1, e.atMs);
      ev.bind(2, e.kind);
      ev.bind(3, e.detail);
      if (sqlite3_step(ev.get()) != SQLITE_DONE) return rollback(error());
      sqlite3_reset(ev.get());
    }
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return rollback(error());
  return {};
}

Result<void> Store::prune(std::int64_t beforeMs) {
  if (readOnly_) return refuseWrite();
  Stmt a(db_, "DELETE FROM requests WHERE started_ms < ?");
  Stmt b(db_, "DELETE FROM events WHERE at_ms < ?");
  if (!a.ok() || !b.ok()) return fail(error());
  a.bind(1, beforeMs);
  b.bind(1, beforeMs);
  if (sqlite3_step(a.get()) != SQLITE_DONE || sqlite3_step(b.get()) != SQLITE_DONE) return fail(error());
  return {};
}

Result<Totals> Store::totals(std::int64_t fromMs, std::int64_t toMs) {
  Stmt s(db_,
         "SELECT count(*), coalesce(sum(prompt_tokens),0), coalesce(sum(completion_tokens),0),"
         " sum(prompt_tokens IS NULL AND completion_tokens IS NULL), coalesce(sum(estimated_tokens),0)"
         " FROM requests WHERE started_ms >= ? AND started_ms < ?");
  if (!s.ok()) return fail(error());
  s.bind(1, fromMs);
  s.bind(2, toMs);
  if (sqlite3_step(s.get()) != SQLITE_ROW) return fail(error());
  return Totals{s.i64(0), s.i64(1), s.i64(2), s.i64(3), s.i64(4)};
}

Result<std::vector<ModelTotals>> Store::byModel(std::int64_t fromMs, std::int64_t toMs) {
  Stmt s(db_,
         "SELECT coalesce(model,''), count(*), coalesce(sum(prompt_tokens),0), coalesce(sum(completion_tokens),0),"
         " sum(prompt_tokens IS NULL AND completion_tokens IS NULL)"
         " FROM requests WHERE started_ms >= ? AND started_ms < ? GROUP BY 1"
         " ORDER BY coalesce(sum(prompt_tokens),0) + coalesce(sum(completion_tokens),0) DESC, count(*) DESC, 1");
  if (!s.ok()) return fail(error());
  s.bind(1, fromMs);
  s.bind(2, toMs);
  std::vector<ModelTotals> out;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) out.push_back({s.text(0), {s.i64(1), s.i64(2), s.i64(3), s.i64(4)}});
  if (rc != SQLITE_DONE) return fail(error());
  return out;
}

Result<std::vector<Record>> Store::records(const char* sql, std::int64_t arg) {
  Stmt s(db_, sql);
  if (!s.ok()) return fail(error());
  s.bind(1, arg);
  std::vector<Record> out;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) out.push_back(readRecord(s));
  if (rc != SQLITE_DONE) return fail(error());
  return out;
}

Result<std::vector<Record>> Store::latest(int limit) {
  static const std::string sql = std::string("SELECT ") + kColumns + " FROM requests ORDER BY started_ms DESC, id DESC LIMIT ?";
  return records(sql.c_str(), limit);
}

Result<std::vector<Record>> Store::since(std::int64_t fromMs) {
  static const std::string sql =
      std::string("SELECT ") + kColumns + " FROM requests WHERE started_ms >= ? ORDER BY started_ms, id";
  return records(sql.c_str(), fromMs);
}

Result<std::vector<Event>> Store::events(std::int64_t fromMs, std::int64_t toMs) {
  Stmt s(db_, "SELECT at_ms, kind, detail FROM events WHERE at_ms >= ? AND at_ms < ? ORDER BY at_ms, id");
  if (!s.ok()) return fail(error());
  s.bind(1, fromMs);
  s.bind(2, toMs);
  std::vector<Event> out;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) out.push_back({s.i64(0), s.text(1), s.text(2)});
  if (rc != SQLITE_DONE) return fail(error());
  return out;
}

namespace {

constexpr const char* kModelSums =
    "coalesce(model,''), count(*), coalesce(sum(prompt_tokens),0), coalesce(sum(completion_tokens),0),"
    " sum(prompt_tokens IS NULL AND completion_tokens IS NULL)";
constexpr const char* kByTokens =
    "coalesce(sum(prompt_tokens),0) + coalesce(sum(completion_tokens),0) DESC, count(*) DESC";

Totals totalsAt(Stmt& s, int first) { return {s.i64(first), s.i64(first + 1), s.i64(first + 2), s.i64(first + 3)}; }

// Steps `s`, whose first two parameters are bound to the span, to its end:
// `row` for each row, false from it stops early.
template <class Row>
Result<void> eachRow(sqlite3* db, Stmt& s, std::int64_t fromMs, std::int64_t toMs, Row&& row) {
  if (!s.ok()) return fail(sqlite3_errmsg(db));
  s.bind(1, fromMs);
  s.bind(2, toMs);
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    if (!row()) return {};
  }
  if (rc != SQLITE_DONE) return fail(sqlite3_errmsg(db));
  return {};
}

}  // namespace

Result<void> Store::eachRecord(std::int64_t fromMs, std::int64_t toMs, std::int64_t latest,
                               const std::function<bool(const Record&)>& each) {
  const std::string span = std::string(" FROM requests WHERE started_ms >= ?1 AND started_ms < ?2");
  // The newest `latest` are picked by the index, then put back in order by
  // SQLite's sorter, which spills to a temporary file rather than grow.
  const std::string sql =
      latest < 0 ? std::string("SELECT ") + kColumns + span + " ORDER BY started_ms, id"
                 : std::string("SELECT * FROM (SELECT ") + kColumns + ", id" + span +
                       " ORDER BY started_ms DESC, id DESC LIMIT ?3) ORDER BY started_ms, id";
  Stmt s(db_, sql.c_str());
  if (latest >= 0) s.bind(3, latest);
  return eachRow(db_, s, fromMs, toMs, [&] { return each(readRecord(s)); });
}

Result<void> Store::eachDayModel(std::int64_t fromMs, std::int64_t toMs,
                                 const std::function<bool(const DayModelTotals&)>& each) {
  // Days as the platform counts them: UTC+8 (started_ms is never negative).
  const std::string sql = "SELECT (started_ms + " + std::to_string(kPlatformOffsetMs) + ") / " +
                          std::to_string(kDayMs) + " AS day, " + kModelSums +
                          " FROM requests WHERE started_ms >= ? AND started_ms < ? GROUP BY day, 2 ORDER BY day, " +
                          kByTokens + ", 2";
  Stmt s(db_, sql.c_str());
  return eachRow(db_, s, fromMs, toMs,
                 [&] { return each({s.i64(0) * kDayMs - kPlatformOffsetMs, s.text(1), totalsAt(s, 2)}); });
}

Result<TopModels> Store::topModels(std::int64_t fromMs, std::int64_t toMs, int limit) {
  const std::string sql = std::string("SELECT ") + kModelSums +
                          " FROM requests WHERE started_ms >= ? AND started_ms < ? GROUP BY 1 ORDER BY " + kByTokens +
                          ", 1 LIMIT ?";
  Stmt s(db_, sql.c_str());
  s.bind(3, static_cast<std::int64_t>(limit));
  TopModels out;
  auto top = eachRow(db_, s, fromMs, toMs, [&] {
    out.top.push_back({s.text(0), totalsAt(s, 1)});
    return true;
  });
  if (!top) return fail(top.error());

  Stmt all(db_,
           "SELECT count(DISTINCT coalesce(model,'')), count(*), coalesce(sum(prompt_tokens),0),"
           " coalesce(sum(completion_tokens),0), sum(prompt_tokens IS NULL AND completion_tokens IS NULL)"
           " FROM requests WHERE started_ms >= ? AND started_ms < ?");
  auto counted = eachRow(db_, all, fromMs, toMs, [&] {
    out.otherModels = all.i64(0) - static_cast<std::int64_t>(out.top.size());
    out.others = totalsAt(all, 1);
    return false;
  });
  if (!counted) return fail(counted.error());
  for (const auto& m : out.top) {
    out.others.requests -= m.totals.requests;
    out.others.promptTokens -= m.totals.promptTokens;
    out.others.completionTokens -= m.totals.completionTokens;
    out.others.unknownUsage -= m.totals.unknownUsage;
  }
  return out;
}

}  // namespace orvane::ledger
