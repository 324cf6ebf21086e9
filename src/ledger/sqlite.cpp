/*
 * Gives SQLite connections, transactions and prepared statements owners that release them on
 * destruction, and turns error codes into Results. Statements and transactions refer back to their
 * Database, so it must outlive them and must not be moved meanwhile. Errors from exec, prepare and
 * step pass through Database::failure, which also keeps the code in lastFailure_.
 */
#include "ledger/sqlite.h"

#include <sqlite3.h>

#include <cstring>
#include <utility>

namespace orvane::ledger::sql {

Result<Database> Database::open(const std::string& path, int flags, int busyWaitMs) {
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX drops SQLite's own lock on the connection, so the connection and its
  // statements may be used by only one thread at a time.
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed; it
    // is null when SQLite had no memory for it. The text is copied before the close frees it.
    std::string err = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail(path + ": " + err);
  }
  // From here on codes carry detail in their upper bits, so comparing one with a primary code such
  // as SQLITE_BUSY needs its low byte.
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busyWaitMs);
  return Database(db);
}

Database::~Database() { close(); }

// Clearing the pointer makes a second close harmless, since SQLite ignores null. Statements must
// be finalized first, or SQLite refuses to close the connection.
void Database::close() { sqlite3_close(std::exchange(db_, nullptr)); }

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), lastFailure_(other.lastFailure_) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    lastFailure_ = other.lastFailure_;
  }
  return *this;
}

Result<void> Database::exec(const std::string& sql) {
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return failure(rc);
  return {};
}

// sqlite3_errmsg describes the latest call on the connection, so this must run before another one.
Failure Database::failure(int code) { return failure(code, sqlite3_errmsg(db_)); }

Failure Database::failure(int code, std::string text) {
  lastFailure_ = code;
  return fail(std::move(text));
}

Result<Transaction> Transaction::begin(Database& db) {
  // IMMEDIATE takes the write lock at once, so a locked file shows up here and not halfway through
  // the batch.
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return r.context("");
  return Transaction(db);
}

Transaction::~Transaction() {
  // Its own failure is of no use here: SQLite ends the transaction either way
  // once the connection sees an error it cannot go on from.
  if (db_) sqlite3_exec(db_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Result<void> Transaction::commit() {
  if (auto r = db_->exec("COMMIT"); !r) return r;  // still open: the destructor rolls back
  // Null marks the transaction as finished, and the destructor then skips the rollback.
  db_ = nullptr;
  return {};
}

// Looks up each wanted column once and keeps its index in at_, so readers use slots in the order
// of `columns`. For "SELECT status, model" with columns {"model", "status"}, at_ is {1, 0} and
// text(0) reads the model.
Result<Statement> Statement::prepare(Database& db, const std::string& sql, const std::vector<const char*>& columns) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db.handle(), sql.c_str(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) return db.failure(rc);
  // Takes ownership before the columns are checked, so the early return below finalizes the
  // statement.
  Statement out(db, s);
  int count = sqlite3_column_count(s);
  for (const char* name : columns) {
    int found = -1;
    for (int i = 0; i < count && found < 0; ++i) {
      if (const char* n = sqlite3_column_name(s, i); n && std::strcmp(n, name) == 0) found = i;
    }
    if (found < 0) return db.failure(SQLITE_ERROR, std::string("no column named ") + name + " in: " + sql);
    out.at_.push_back(found);
  }
  return out;
}

Statement::~Statement() { sqlite3_finalize(s_); }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), s_(std::exchange(other.s_, nullptr)), at_(std::move(other.at_)) {}

void Statement::reset() {
  sqlite3_reset(s_);
  // A reset alone keeps the old bindings; without this, a parameter left unbound would repeat the
  // previous row's value.
  sqlite3_clear_bindings(s_);
}

// Parameters count from 1, as in SQLite, while the slots of the readers below count from 0.
void Statement::bind(int param, std::int64_t v) { sqlite3_bind_int64(s_, param, v); }

void Statement::bind(int param, const std::string& v) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so v may be gone before the step.
  sqlite3_bind_text(s_, param, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

void Statement::bindNull(int param) { sqlite3_bind_null(s_, param); }

void Statement::bind(int param, const std::optional<std::int64_t>& v) {
  if (v) bind(param, *v);
  else bindNull(param);
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return db_->failure(rc);
}

Result<void> Statement::run() {
  auto row = step();
  if (!row) return row.context("");
  if (*row) return db_->failure(SQLITE_MISUSE, "a statement that should write gave a row");
  return {};
}

std::int64_t Statement::i64(int slot) const { return sqlite3_column_int64(s_, at_[slot]); }

std::optional<std::int64_t> Statement::opt(int slot) const {
  // SQLite reads NULL as 0 through i64, so the type is tested first to keep unknown apart from
  // zero.
  if (sqlite3_column_type(s_, at_[slot]) == SQLITE_NULL) return std::nullopt;
  return i64(slot);
}

std::string Statement::text(int slot) const {
  auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s_, at_[slot]));
  // The length is asked after the text, as fetching the text may convert the value. Using it keeps
  // embedded zero bytes, and the copy outlives the next step.
  return t ? std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(s_, at_[slot]))) : std::string();
}

}  // namespace orvane::ledger::sql
