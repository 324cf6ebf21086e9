// The few SQLite pieces the ledger needs, each owning what it holds: a
// connection closed once, a transaction rolled back unless committed, and
// statements prepared once whose columns are read by name. Failures come
// back as `Result` with SQLite's text; the connection also keeps the code of
// its last failure, so a caller can tell a broken file from a busy one.
//
// Threads: none of their own; one thread at a time uses a connection and
// every statement prepared on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orvane::ledger::sql {

class Database {
 public:
  // `flags` as sqlite3_open_v2 takes them; waits up to `busyWaitMs` on a lock.
  static Result<Database> open(const std::string& path, int flags, int busyWaitMs);
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Closes the connection now rather than at destruction (before the file
  // is moved, say). Statements prepared on it must be gone.
  void close();

  // Runs `sql` (one or more statements, no rows wanted).
  Result<void> exec(const std::string& sql);

  // The code of this connection's last reported failure (extended), kept
  // until the next one: a rollback after it does not hide it.
  int lastFailureCode() const { return lastFailure_; }
  // Records a failure: `code`, with SQLite's current text, or `text`.
  Failure failure(int code);
  Failure failure(int code, std::string text);

  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  int lastFailure_ = 0;
};

// BEGIN on creation; ROLLBACK on destruction unless `commit` succeeded.
class Transaction {
 public:
  // IMMEDIATE takes the write lock at once: a locked file fails here, before
  // anything is written.
  static Result<Transaction> begin(Database& db);
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;

  Result<void> commit();

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_;  // null once committed or moved from
};

class Statement {
 public:
  // Prepares `sql` and finds each of `columns` among its result columns by
  // name; the slot numbers the read calls take are positions in `columns`.
  static Result<Statement> prepare(Database& db, const std::string& sql,
                                   const std::vector<const char*>& columns = {});
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;

  // Back to the start with no bindings: each use begins here.
  void reset();

  // Parameters count from 1, as SQLite numbers them.
  void bind(int param, std::int64_t v);
  void bind(int param, const std::string& v);
  void bindNull(int param);
  // NULL for nullopt.
  void bind(int param, const std::optional<std::int64_t>& v);

  // True on a row, false at the end.
  Result<bool> step();
  // One step that must end the statement (an INSERT, a DELETE).
  Result<void> run();

  // The column in slot `slot` of the current row.
  std::int64_t i64(int slot) const;
  std::optional<std::int64_t> opt(int slot) const;
  std::string text(int slot) const;

 private:
  Statement(Database& db, sqlite3_stmt* s) : db_(&db), s_(s) {}
  Database* db_;
  sqlite3_stmt* s_;
  std::vector<int> at_;  // slot -> column index
};

// A kept statement for one use: reset with no bindings on the way in, and
// reset on every way out, so no read stays open between uses (an open read
// keeps the write-ahead log from being checkpointed).
class InUse {
 public:
  explicit InUse(Statement& s) : s_(&s) { s.reset(); }
  ~InUse() {
    if (s_) s_->reset();
  }
  InUse(InUse&& other) noexcept : s_(other.s_) { other.s_ = nullptr; }
  InUse& operator=(InUse&&) = delete;
  InUse(const InUse&) = delete;

  Statement* operator->() const { return s_; }
  Statement& operator*() const { return *s_; }

 private:
  Statement* s_;
};

}  // namespace orvane::ledger::sql
