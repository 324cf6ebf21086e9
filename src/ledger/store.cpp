// The ledger's reads and writes, each through a statement kept for the
// connection's life (see Store::use).
#include "ledger/store.h"

#include <string>
#include <vector>

#include "ledger/day.h"

namespace orvane::ledger {
namespace {

// One list serves the INSERT and the SELECTs of whole requests, so its order must match the
// parameters append binds, and its length the thirteen placeholders. SQLite assigns the id.
constexpr const char* kColumns =
    "started_ms, path, model, streamed, status, ending, head_ms, total_ms, request_bytes, answer_bytes, "
    "prompt_tokens, completion_tokens, estimated_tokens";
// A request's columns, read by name; readRecord takes them in this order.
const std::vector<const char*> kRecordColumns = {
    "started_ms",    "path",        "model",         "streamed",      "status",
    "ending",        "head_ms",     "total_ms",      "request_bytes", "answer_bytes",
    "prompt_tokens", "completion_tokens", "estimated_tokens"};

// Counts over the rows of a group, named for reading.
const std::string kSums =
    "count(*) AS requests, coalesce(sum(prompt_tokens),0) AS prompt, coalesce(sum(completion_tokens),0) AS completion,"
    " sum(prompt_tokens IS NULL AND completion_tokens IS NULL) AS unknown";
// append stores an empty model as NULL; the coalesce turns it back into an empty string, so
// requests without a model form one group.
const std::string kModelSums = "coalesce(model,'') AS model, " + kSums;
// A sum over no known figures is NULL in SQL and would make the whole addition NULL, hence a
// coalesce on each side. Ties go to the model with more requests.
constexpr const char* kByTokens =
    "coalesce(sum(prompt_tokens),0) + coalesce(sum(completion_tokens),0) DESC, count(*) DESC";
// Half-open, so a request on the border of two adjoining spans counts once. The numbered
// parameters leave ?3 free for a limit.
constexpr const char* kSpan = " FROM requests WHERE started_ms >= ?1 AND started_ms < ?2";

// The counts' names, in the order of kSums; a query lists them after its own.
const std::vector<const char*> kSumColumns = {"requests", "prompt", "completion", "unknown"};

// The counts land right after the query's own columns: with day and model in slots 0 and 1,
// requests is slot 2, which is what totalsAt must get as its first slot.
std::vector<const char*> withSums(std::vector<const char*> first) {
  first.insert(first.end(), kSumColumns.begin(), kSumColumns.end());
  return first;
}

Totals totalsAt(const sql::Statement& s, int first) {
  return {s.i64(first), s.i64(first + 1), s.i64(first + 2), s.i64(first + 3)};
}

// Slots are positions in kRecordColumns, not in the SELECT, so the extra id column of the
// newest-records query does not shift them. Nullable figures go through opt, which keeps an absent
// one apart from 0.
Record readRecord(const sql::Statement& s) {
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

struct QueryText {
  std::string sql;
  std::vector<const char*> columns;
};

// The text of each kept statement, in the order of Store::Query (each is
// used by the tests, so a list out of order fails there).
const std::vector<QueryText>& queries() {
  // Store::use picks an entry by the enum's value, so a new query goes at the same place in both
  // lists. Numbers in GROUP BY and ORDER BY are result columns: the model is 1, or 2 where day
  // precedes it.
  static const std::vector<QueryText> all = {
      {std::string("INSERT INTO requests(") + kColumns + ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)", {}},
      {"INSERT INTO events(at_ms, kind, detail) VALUES(?,?,?)", {}},
      {"DELETE FROM requests WHERE started_ms < ?", {}},
      {"DELETE FROM events WHERE at_ms < ?", {}},
      {"SELECT " + kSums + ", coalesce(sum(estimated_tokens),0) AS estimated" + kSpan,
       {"requests", "prompt", "completion", "unknown", "estimated"}},
      {"SELECT " + kModelSums + kSpan + " GROUP BY 1 ORDER BY " + kByTokens + ", 1", withSums({"model"})},
      {std::string("SELECT ") + kColumns + " FROM requests ORDER BY started_ms DESC, id DESC LIMIT ?", kRecordColumns},
      {std::string("SELECT ") + kColumns + " FROM requests WHERE started_ms >= ? ORDER BY started_ms, id",
       kRecordColumns},
      {"SELECT at_ms, kind, detail FROM events WHERE at_ms >= ? AND at_ms < ? ORDER BY at_ms, id",
       {"at_ms", "kind", "detail"}},
      {std::string("SELECT ") + kColumns + kSpan + " ORDER BY started_ms, id", kRecordColumns},
      // The newest `latest` are picked by the index, then put back in order by
      // SQLite's sorter, which spills to a temporary file rather than grow.
      {std::string("SELECT * FROM (SELECT ") + kColumns + ", id" + kSpan +
           " ORDER BY started_ms DESC, id DESC LIMIT ?3) ORDER BY started_ms, id",
       kRecordColumns},
      // Days as the platform counts them: UTC+8 (started_ms is never negative).
      {"SELECT (started_ms + " + std::to_string(kPlatformOffsetMs) + ") / " + std::to_string(kDayMs) + " AS day, " +
           kModelSums + kSpan + " GROUP BY day, 2 ORDER BY day, " + kByTokens + ", 2",
       withSums({"day", "model"})},
      {"SELECT " + kModelSums + kSpan + " GROUP BY 1 ORDER BY " + kByTokens + ", 1 LIMIT ?3",
       withSums({"model"})},
      {"SELECT count(DISTINCT coalesce(model,'')) AS models, " + kSums + kSpan,
       withSums({"models"})},
  };
  return all;
}

}  // namespace

// Members are destroyed in reverse order, so the statements in kept_ go before db_ closes, as
// Database requires.
Store::~Store() = default;

// A failed preparation leaves the slot empty and the next call tries again. The result points into
// kept_: asking for the same query while an earlier InUse is alive resets the statement under it.
Result<sql::InUse> Store::use(Query q) {
  auto& slot = kept_[static_cast<std::size_t>(q)];
  if (!slot) {
    const QueryText& text = queries()[static_cast<std::size_t>(q)];
    auto prepared = sql::Statement::prepare(db_, text.sql, text.columns);
    if (!prepared) return prepared.context("");
    slot.emplace(std::move(*prepared));
  }
  return sql::InUse(*slot);
}

namespace {

// Steps the statement in `s`, whose first two parameters are bound to the
// span, to its end: `row` for each row, false from it stops early.
template <class Row>
Result<void> eachRow(Result<sql::InUse>& s, std::int64_t fromMs, std::int64_t toMs, Row&& row) {
  if (!s) return s.context("");
  sql::Statement& q = **s;
  q.bind(1, fromMs);
  q.bind(2, toMs);
  for (;;) {
    auto more = q.step();
    if (!more) return more.context("");
    // Stopping early counts as success, like the end of the rows. The statement may still be
    // mid-read then; the caller's InUse resets it.
    if (!*more || !row(q)) return {};
  }
}

}  // namespace

Result<void> Store::append(const std::vector<Record>& records, const std::vector<Event>& events) {
  if (readOnly_) return refuseWrite();
  // Declared before the statements, so on an early return they are reset first and the rollback
  // follows.
  auto tx = sql::Transaction::begin(db_);
  if (!tx) return tx.context("");
  auto ins = use(Query::InsertRequest);
  if (!ins) return ins.context("");
  for (const Record& r : records) {
    sql::Statement& q = **ins;
    // use resets only once, and SQLite refuses new bindings on a statement that has been stepped
    // until it is reset.
    q.reset();
    q.bind(1, r.startedMs);
    q.bind(2, r.path);
    if (r.model.empty()) q.bindNull(3);
    else q.bind(3, r.model);
    q.bind(4, std::int64_t{r.streamed ? 1 : 0});
    q.bind(5, std::int64_t{r.status});
    q.bind(6, r.ending);
    q.bind(7, r.headMs);
    q.bind(8, r.totalMs);
    q.bind(9, r.requestBytes);
    q.bind(10, r.answerBytes);
    // nullopt is stored as NULL; a request with both prompt and completion NULL is what kSums
    // counts as unknown.
    q.bind(11, r.promptTokens);
    q.bind(12, r.completionTokens);
    q.bind(13, r.estimatedTokens);
    if (auto done = q.run(); !done) return done;
  }
  auto ev = use(Query::InsertEvent);
  if (!ev) return ev.context("");
  for (const Event& e : events) {
    sql::Statement& q = **ev;
    q.reset();
    q.bind(1, e.atMs);
    q.bind(2, e.kind);
    q.bind(3, e.detail);
    if (auto done = q.run(); !done) return done;
  }
  return tx->commit();
}

// A row exactly at beforeMs stays. The two deletes share no transaction, so requests already
// removed stay removed if the events' delete fails.
Result<void> Store::prune(std::int64_t beforeMs) {
  if (readOnly_) return refuseWrite();
  for (Query q : {Query::PruneRequests, Query::PruneEvents}) {
    auto s = use(q);
    if (!s) return s.context("");
    (*s)->bind(1, beforeMs);
    if (auto done = (*s)->run(); !done) return done;
  }
  return {};
}

Result<Totals> Store::totals(std::int64_t fromMs, std::int64_t toMs) {
  auto s = use(Query::Totals);
  Totals out;
  // An aggregate without GROUP BY gives exactly one row, even for an empty span, so the callback
  // stops after it.
  auto r = eachRow(s, fromMs, toMs, [&](const sql::Statement& q) {
    out = totalsAt(q, 0);
    out.estimatedTokens = q.i64(4);
    return false;
  });
  if (!r) return r.context("");
  return out;
}

Result<std::vector<ModelTotals>> Store::byModel(std::int64_t fromMs, std::int64_t toMs) {
  auto s = use(Query::ByModel);
  std::vector<ModelTotals> out;
  auto r = eachRow(s, fromMs, toMs, [&](const sql::Statement& q) {
    out.push_back({q.text(0), totalsAt(q, 1)});
    return true;
  });
  if (!r) return r.context("");
  return out;
}

// For queries whose only parameter is a single number: a row limit for Latest, a start time for
// Since.
Result<std::vector<Record>> Store::records(Query query, std::int64_t arg) {
  auto s = use(query);
  if (!s) return s.context("");
  sql::Statement& q = **s;
  q.bind(1, arg);
  std::vector<Record> out;
  for (;;) {
    auto more = q.step();
    if (!more) return more.context("");
    if (!*more) return out;
    out.push_back(readRecord(q));
  }
}

// SQLite takes a negative LIMIT as no limit.
Result<std::vector<Record>> Store::latest(int limit) { return records(Query::Latest, limit); }

Result<std::vector<Record>> Store::since(std::int64_t fromMs) { return records(Query::Since, fromMs); }

Result<std::vector<Event>> Store::events(std::int64_t fromMs, std::int64_t toMs) {
  auto s = use(Query::Events);
  std::vector<Event> out;
  auto r = eachRow(s, fromMs, toMs, [&](const sql::Statement& q) {
    out.push_back({q.i64(0), q.text(1), q.text(2)});
    return true;
  });
  if (!r) return r.context("");
  return out;
}

Result<void> Store::eachRecord(std::int64_t fromMs, std::int64_t toMs, std::int64_t latest,
                               const std::function<bool(const Record&)>& each) {
  auto s = use(latest < 0 ? Query::EachRecord : Query::EachLatestRecord);
  // Bound before eachRow, which sets only parameters 1 and 2 and leaves this one in place. A
  // latest of 0 yields no rows.
  if (s && latest >= 0) (*s)->bind(3, latest);
  return eachRow(s, fromMs, toMs, [&](const sql::Statement& q) { return each(readRecord(q)); });
}

Result<void> Store::eachDayModel(std::int64_t fromMs, std::int64_t toMs,
                                 const std::function<bool(const DayModelTotals&)>& each) {
  auto s = use(Query::EachDayModel);
  return eachRow(s, fromMs, toMs, [&](const sql::Statement& q) {
    // Undoes the query's day division: with UTC+8, started_ms 57,600,000 plus 28,800,000 makes day
    // 1, and 1 * 86,400,000 - 28,800,000 gives back 57,600,000, midnight at UTC+8.
    return each({q.i64(0) * kDayMs - kPlatformOffsetMs, q.text(1), totalsAt(q, 2)});
  });
}

// The rest is found by subtraction: if the span holds 5 models and 100 requests and the top 2 have
// 60 and 25, otherModels is 3 and others.requests 15. With no more models than the limit, the rest
// comes to 0.
Result<TopModels> Store::topModels(std::int64_t fromMs, std::int64_t toMs, int limit) {
  TopModels out;
  {
    auto s = use(Query::TopModels);
    if (s) (*s)->bind(3, std::int64_t{limit});
    auto top = eachRow(s, fromMs, toMs, [&](const sql::Statement& q) {
      out.top.push_back({q.text(0), totalsAt(q, 1)});
      return true;
    });
    if (!top) return top.context("");
  }
  auto all = use(Query::AllModels);
  auto counted = eachRow(all, fromMs, toMs, [&](const sql::Statement& q) {
    out.otherModels = q.i64(0) - static_cast<std::int64_t>(out.top.size());
    out.others = totalsAt(q, 1);
    return false;
  });
  if (!counted) return counted.context("");
  for (const auto& m : out.top) {
    out.others.requests -= m.totals.requests;
    out.others.promptTokens -= m.totals.promptTokens;
    out.others.completionTokens -= m.totals.completionTokens;
    out.others.unknownUsage -= m.totals.unknownUsage;
  }
  return out;
}

}  // namespace orvane::ledger
