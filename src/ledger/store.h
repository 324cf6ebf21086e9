// The ledger's SQLite file: one connection, one thread at a time (the
// writer's, or a command's own). Write-ahead log, private mode (0600).
// Each statement is prepared on first use and kept for the connection's life.
// The file carries its schema's version (user_version): an older file is
// brought up to date when opened, one written by a newer version is only read.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "ledger/note.h"
#include "ledger/record.h"
#include "ledger/sqlite.h"

namespace orvane::ledger {

// Counts over a span of time.
struct Totals {
  std::int64_t requests = 0;
  std::int64_t promptTokens = 0;      // known figures only
  std::int64_t completionTokens = 0;
  std::int64_t unknownUsage = 0;      // requests whose answer reported none
  std::int64_t estimatedTokens = 0;   // what those were counted as toward the daily cap
};

struct ModelTotals {
  std::string model;  // empty: unknown
  Totals totals;
};

// The schema this version writes.
inline constexpr int kSchemaVersion = 2;

// The models with the most tokens, and what the others add up to.
struct TopModels {
  std::vector<ModelTotals> top;
  std::int64_t otherModels = 0;
  Totals others;
};

// One model's counts on one of the platform's days (UTC+8).
struct DayModelTotals {
  std::int64_t dayStartMs = 0;
  std::string model;  // empty: unknown
  Totals totals;
};

class Store {
 public:
  // Opens or creates the file. One that cannot be read as a ledger is moved
  // aside (the returned note says where) and a new one is started. An older
  // one is migrated in one transaction; one written by a newer version is
  // opened read-only and left exactly as it is (the note says so).
  struct Opened;
  static Result<Opened> open(const std::string& path, int busyWaitMs = 200);
  // An existing file, for reading; never creates or moves anything. An older
  // one is migrated first, as open() does; a newer one is opened read-only.
  static Result<std::unique_ptr<Store>> openExisting(const std::string& path, int busyWaitMs = 1000);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // All in one transaction; nothing is written when it fails.
  Result<void> append(const std::vector<Record>& records, const std::vector<Event>& events);
  // Removes what started before `beforeMs`.
  Result<void> prune(std::int64_t beforeMs);

  // [fromMs, toMs)
  Result<Totals> totals(std::int64_t fromMs, std::int64_t toMs);
  Result<std::vector<ModelTotals>> byModel(std::int64_t fromMs, std::int64_t toMs);
  // Newest first.
  Result<std::vector<Record>> latest(int limit);
  // Oldest first, from `fromMs` on.
  Result<std::vector<Record>> since(std::int64_t fromMs);
  Result<std::vector<Event>> events(std::int64_t fromMs, std::int64_t toMs);

  // Written by a newer version: reads only, every write fails.
  bool readOnly() const { return readOnly_; }
  // Readers for spans of any length: rows are stepped through one at a time
  // and handed to `each` (false from it stops early), so memory stays the
  // same whatever the span holds.
  //
  // The requests in [fromMs, toMs) oldest first; with `latest` >= 0 only
  // that many of the newest, still oldest first.
  Result<void> eachRecord(std::int64_t fromMs, std::int64_t toMs, std::int64_t latest,
                          const std::function<bool(const Record&)>& each);
  // Counts per platform day and model in [fromMs, toMs): days in order, a
  // day's models by tokens, then requests, then name.
  Result<void> eachDayModel(std::int64_t fromMs, std::int64_t toMs,
                            const std::function<bool(const DayModelTotals&)>& each);
  // The `limit` models of [fromMs, toMs) with the most tokens, and the rest.
  Result<TopModels> topModels(std::int64_t fromMs, std::int64_t toMs, int limit);

 private:
  // Every statement the store runs; each is prepared once, on first use.
  enum class Query {
    InsertRequest, InsertEvent, PruneRequests, PruneEvents, Totals, ByModel, Latest, Since, Events,
    EachRecord, EachLatestRecord, EachDayModel, TopModels, AllModels, Count
  };

  Store(sql::Database db, bool readOnly) : db_(std::move(db)), readOnly_(readOnly) {}
  // A newer version's file, opened again read-only so that nothing this
  // version does can change it.
  static Result<std::unique_ptr<Store>> reopenReadOnly(sql::Database& rw, const std::string& path, int busyWaitMs);
  Result<void> refuseWrite() const;
  // The kept statement, reset with no bindings, for one use.
  Result<sql::InUse> use(Query q);
  Result<std::vector<Record>> records(Query q, std::int64_t arg);

  sql::Database db_;
  bool readOnly_;
  std::array<std::optional<sql::Statement>, static_cast<std::size_t>(Query::Count)> kept_;
};

struct Store::Opened {
  std::unique_ptr<Store> store;
  std::optional<Note> note;  // a broken file was moved aside, or a newer one is read-only
};

}  // namespace orvane::ledger
