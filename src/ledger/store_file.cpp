// Opening the ledger's file: its schema and the steps that bring an older
// file up to date, a newer version's file kept read-only, and a file that
// cannot be read moved aside for a new one.
#include "ledger/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <optional>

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

bool unreadable(int rc) {
  rc &= 0xff;
  return rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT;
}

Result<sql::Database> connect(const std::string& path, int flags, int busyWaitMs) {
  auto db = sql::Database::open(path, flags, busyWaitMs);
  if (!db) return db;
  // Appends touch a few pages at the end of the table and its index; reads
  // are a day's rows at most, and the system's own cache holds the file:
  // a small cache keeps a long-running relay's memory where it started.
  (void)db->exec("PRAGMA cache_size=-256");
  return db;
}

// The file's schema version. A failure's code (kept by the connection) tells
// a broken file from a busy one.
Result<int> readVersion(sql::Database& db) {
  auto s = sql::Statement::prepare(db, "PRAGMA user_version", {"user_version"});
  if (!s) return s.context("");
  auto row = s->step();
  if (!row) return row.context("");
  if (!*row) return db.failure(SQLITE_CORRUPT);
  return static_cast<int>(s->i64(0));
}

// Every step from the file's version to this one's, and the new version, in
// one transaction: a failure or a kill leaves the file as it was.
Result<void> migrate(sql::Database& db) {
  auto tx = sql::Transaction::begin(db);
  if (!tx) return tx.context("");
  // Read again under the write lock: another process may have migrated it.
  auto version = readVersion(db);
  if (!version) return version.context("");
  if (*version > kSchemaVersion) return db.failure(SQLITE_READONLY, "written by a newer version of Orvane");
  for (int step = *version; step < kSchemaVersion; ++step) {
    if (auto r = db.exec(kMigrations[step]); !r) return r;
  }
  if (*version != kSchemaVersion) {
    if (auto r = db.exec("PRAGMA user_version=" + std::to_string(kSchemaVersion)); !r) return r;
  }
  return tx->commit();
}

// Write-ahead log, schema, and a quick look that the file is whole. A
// failure's code (kept by the connection) tells a broken file from a busy one.
Result<void> prepare(sql::Database& db) {
  if (auto r = db.exec("PRAGMA journal_mode=WAL"); !r) return r;
  // Each commit reaches the log on disk; the log reaches the file at checkpoints.
  if (auto r = db.exec("PRAGMA synchronous=NORMAL"); !r) return r;
  if (auto r = migrate(db); !r) return r;
  auto check = sql::Statement::prepare(db, "PRAGMA quick_check", {"quick_check"});
  if (!check) return check.context("");
  auto row = check->step();
  if (!row) return row.context("");
  std::string verdict = *row ? check->text(0) : std::string();
  if (verdict != "ok") return db.failure(SQLITE_CORRUPT, verdict);
  return {};
}

std::string stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// The file's version when a newer version wrote it; nullopt when not (or
// unreadable: the caller's usual path decides).
std::optional<int> newerVersion(sql::Database& db) {
  auto version = readVersion(db);
  if (version && *version > kSchemaVersion) return *version;
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<Store>> Store::reopenReadOnly(sql::Database& rw, const std::string& path, int busyWaitMs) {
  rw.close();
  auto ro = connect(path, SQLITE_OPEN_READONLY, busyWaitMs);
  if (!ro) return ro.context("");
  return std::unique_ptr<Store>(new Store(std::move(*ro), true));
}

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
    if (auto version = newerVersion(*db)) {
      auto store = reopenReadOnly(*db, path, busyWaitMs);
      if (!store) return store.context("");
      out.store = std::move(*store);
      out.note = Note{NoteKind::NewerVersion, {path, std::to_string(*version), std::to_string(kSchemaVersion)}};
      return out;
    }
    auto ready = prepare(*db);
    if (ready) {
      out.store.reset(new Store(std::move(*db), false));
      return out;
    }
    const std::string& err = ready.error();
    const bool broken = unreadable(db->lastFailureCode());
    db->close();
    if (!broken || attempt > 0) return fail(path + ": " + err);
    // Kept, not deleted: the user may want to look at it.
    std::string aside = path + ".broken-" + stamp();
    for (const char* suffix : {"-wal", "-shm"}) {
      std::string from = path + suffix;
      if (::access(from.c_str(), F_OK) == 0) ::rename(from.c_str(), (aside + suffix).c_str());
    }
    if (::rename(path.c_str(), aside.c_str()) != 0) return fail(path + ": " + err + "; cannot move it aside: " + std::strerror(errno));
    out.note = Note{NoteKind::MovedAside, {path, err, aside}};
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
  }
  return fail(path + ": cannot be opened");
}

Result<std::unique_ptr<Store>> Store::openExisting(const std::string& path, int busyWaitMs) {
  if (::access(path.c_str(), F_OK) != 0) return fail(path + ": " + std::strerror(errno));
  auto db = connect(path, SQLITE_OPEN_READWRITE, busyWaitMs);
  if (!db) return db.context("");
  if (newerVersion(*db)) return reopenReadOnly(*db, path, busyWaitMs);
  // A file an earlier version wrote is brought up to date first (one
  // transaction): right after an upgrade, `log` may come before the relay.
  auto version = readVersion(*db);
  if (!version) return version.context(path + ": ");
  if (*version < kSchemaVersion) {
    if (auto r = migrate(*db); !r) return r.context(path + ": ");
  }
  return std::unique_ptr<Store>(new Store(std::move(*db), false));
}

Result<void> Store::refuseWrite() const {
  return fail("the ledger was written by a newer version of Orvane and is open read-only");
}

}  // namespace orvane::ledger
