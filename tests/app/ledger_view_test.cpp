// The ledger as the page reads it: one day, the kept days, the bounded
// by-model list and the CSV download.
#include "app/ledger_view.h"

#include <gtest/gtest.h>

#include "ledger/day.h"
#include "temp_home.h"

namespace orvane::app {
namespace {

// 2026-03-01 00:00 in Beijing.
constexpr std::int64_t kDay = 1772294400000;  // 2026-02-28T16:00:00Z
// Four in the morning in Beijing on 2026-03-01, so that day is the current one in these tests.
constexpr std::int64_t kNow = kDay + 4 * 3600000;

// Gives each test its own ledger file. Records are queued with add() and reach the store only at
// flush(), so a view taken before the flush would miss them.
class LedgerView : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = ledger::Store::open(home_.dir() + "/ledger.db");
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(opened->store);
  }
  // An empty token count stands for a request whose usage was not reported; the views count it
  // under unknownUsage.
  void add(std::int64_t at, const std::string& model, std::optional<std::int64_t> in, std::optional<std::int64_t> out) {
    ledger::Record r;
    r.startedMs = at;
    r.path = "/api/paas/v4/chat/completions";
    r.model = model;
    r.status = 200;
    r.ending = "end";
    r.promptTokens = in;
    r.completionTokens = out;
    batch_.push_back(r);
  }
  void flush() {
    ASSERT_TRUE(store_->append(batch_, {}));
    batch_.clear();
  }
  // Reads one day as seen at kNow. An error marks the test failed and yields an empty day, so the
  // caller can go on.
  LedgerDay dayView(const std::string& day) {
    auto r = ledgerDay(*store_, day, kNow, 0);
    EXPECT_TRUE(r) << r.error();
    return r.valueOr(LedgerDay{});
  }

  // Declared before store_ so that it is destroyed after it: the store is gone before its folder's
  // owner is.
  testing::TempHome home_;
  std::unique_ptr<ledger::Store> store_;
  std::vector<ledger::Record> batch_;
};

TEST_F(LedgerView, ManyModelsAreCutToTheLargestAndOneOthersLine) {
  // 20 000 distinct buyer-chosen names, one request each, and one big model.
  for (int i = 0; i < 20000; ++i) add(kDay + 1000 + i, "m-" + std::to_string(i), 1, 1);
  // Five requests of 1000 prompt tokens give the 5000 expected below and put this model ahead of
  // the names with 2 tokens each.
  for (int i = 0; i < 5; ++i) add(kDay + 100 + i, "glm-4.6", 1000, 500);
  add(kDay + 50, "", std::nullopt, std::nullopt);
  flush();
  auto v = dayView("2026-03-01");
  const auto& models = v.byModel.shown;
  ASSERT_EQ(models.size(), kModelsShown);
  EXPECT_EQ(models[0].model, "glm-4.6");
  EXPECT_EQ(models[0].totals.promptTokens, 5000);
  // Every request is in exactly one line.
  std::int64_t sum = v.byModel.rest.requests;
  // The shown lines and the folded rest must add up to 20000 + 5 + 1 = 20006, so no request is
  // lost or counted twice by the cut.
  for (const auto& m : models) sum += m.totals.requests;
  EXPECT_EQ(sum, 20006);
  EXPECT_EQ(v.totals.requests, 20006);
  EXPECT_EQ(v.totals.unknownUsage, 1);
  // 20 002 names in all; the unknown one, smallest, is among the folded.
  EXPECT_EQ(v.byModel.folded, 20002 - kModelsShown);
  EXPECT_EQ(v.byModel.rest.unknownUsage, 1);
  auto today = ledgerToday(*store_, kNow, 0);
  ASSERT_TRUE(today) << today.error();
  EXPECT_EQ(today->day, "2026-03-01");
  EXPECT_EQ(today->byModel.shown.size(), kModelsShown) << "a bounded answer";
}

TEST_F(LedgerView, EarlierDaysHaveTheirOwnFiguresAndNoRecentList) {
  add(kDay - 3600000, "glm-4.6", 10, 20);  // the day before, 23:00 in Beijing
  add(kDay + 60000, "glm-4.6", 1, 2);
  add(kDay + 120000, "glm-4.6", std::nullopt, std::nullopt);
  flush();
  // The tokens are prompt and completion together: 1 + 2 = 3 for 2026-03-01 and 10 + 20 = 30 for
  // the day before. The current day's recent list has 3 entries although only 2 requests fall on
  // it, because the list reaches back past midnight. A day without records gives zeros, not an
  // error.
  struct Case {
    std::string day;
    bool today;
    int requests, tokens, unknown;
    std::size_t recent;
  } cases[] = {
      {"2026-03-01", true, 2, 3, 1, 3},
      {"2026-02-28", false, 1, 30, 0, 0},
      {"2026-02-27", false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto v = dayView(c.day);
    EXPECT_EQ(v.day, c.day);
    EXPECT_EQ(v.today, c.today) << c.day;
    EXPECT_EQ(v.totals.requests, c.requests) << c.day;
    EXPECT_EQ(v.totals.promptTokens + v.totals.completionTokens, c.tokens) << c.day;
    EXPECT_EQ(v.totals.unknownUsage, c.unknown) << c.day;
    EXPECT_EQ(v.recent.size(), c.recent) << c.day;
  }
  // The latest request and the latest pause or resume first.
  ASSERT_TRUE(store_->append({}, {{kDay + 1000, "pause", "hours"}, {kDay + 2000, "resume", ""}}));
  // The two events just appended are oldest first, so finding "resume" in front shows that the
  // view reverses them.
  auto today = dayView("2026-03-01");
  ASSERT_EQ(today.recent.size(), 3u);
  EXPECT_EQ(today.recent.front().startedMs, kDay + 120000);
  ASSERT_EQ(today.events.size(), 2u);
  EXPECT_EQ(today.events.front().kind, "resume");
  EXPECT_TRUE(dayView("2026-02-28").events.empty());
  // Covers an empty string, a day that February lacks, plain words and a date without zero
  // padding. The error repeats the input as given.
  for (const char* bad : {"", "2026-02-30", "yesterday", "2026-3-1"}) {
    auto r = ledgerDay(*store_, bad, kNow, 0);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string("日期应为 YYYY-MM-DD：") + bad);
  }
}

TEST_F(LedgerView, HistoryHasEveryKeptDayOldestFirst) {
  // Five milliseconds into 2026-02-27 in Beijing, the first of the three days asked for below.
  add(kDay - 2 * ledger::kDayMs + 5, "glm-4.6", 100, 50);
  add(kDay + 5, "glm-4.6", 1, 1);
  add(kDay + 6, "x", std::nullopt, std::nullopt);
  flush();
  auto v = ledgerHistory(*store_, kNow, 3);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->today, "2026-03-01");
  ASSERT_EQ(v->days.size(), 3u);
  EXPECT_EQ(v->days[0].day, "2026-02-27");
  EXPECT_EQ(v->days[0].totals.promptTokens, 100);
  // No record falls on 2026-02-28, yet the day keeps its place in the series with zero requests.
  EXPECT_EQ(v->days[1].totals.requests, 0);
  EXPECT_EQ(v->days[2].day, "2026-03-01");
  EXPECT_EQ(v->days[2].totals.requests, 2);
  EXPECT_EQ(v->days[2].totals.unknownUsage, 1);
  // Far more days than kept are asked for: the series stays bounded.
  EXPECT_EQ(ledgerHistory(*store_, kNow, 100000)->days.size(), static_cast<std::size_t>(kHistoryMaxDays));
}

TEST_F(LedgerView, CsvHasOneLinePerDayAndModelAndRefusesBadRanges) {
  add(kDay - ledger::kDayMs + 5, "glm-4.6", 100, 50);
  add(kDay + 5, "glm-4.6", 1, 1);
  add(kDay + 6, "", std::nullopt, std::nullopt);
  // A spreadsheet would take a cell starting with = as a formula. The export therefore puts an
  // apostrophe before the name, as the expected text shows.
  add(kDay + 7, "=cmd|' /C calc'!A0", 3, 4);
  flush();
  // Both end dates are included: the result has lines for 2026-02-28 and for 2026-03-01.
  auto csv = ledgerCsv(*store_, "2026-02-28", "2026-03-01");
  ASSERT_TRUE(csv) << csv.error();
  // The text opens with a UTF-8 byte order mark and ends each line with CRLF. Within 2026-03-01
  // the lines run from 7 tokens to 2 to 0, and the empty model name is written as (未知).
  EXPECT_EQ(*csv,
            "\xEF\xBB\xBF" "date,model,requests,prompt_tokens,completion_tokens,unreported_requests\r\n"
            "2026-02-28,\"glm-4.6\",1,100,50,0\r\n"
            "2026-03-01,\"'=cmd|' /C calc'!A0\",1,3,4,0\r\n"
            "2026-03-01,\"glm-4.6\",1,1,1,0\r\n"
            "2026-03-01,\"(未知)\",1,0,0,1\r\n");
  // Each range breaks one rule: the end precedes the start, month 13 does not exist, or the span
  // exceeds 366 days. The whole message is compared, including the offending date where one is
  // named.
  struct Bad {
    const char *from, *to, *err;
  } bad[] = {
      {"2026-03-01", "2026-02-28", "结束日期早于开始日期"},
      {"2026-13-01", "2026-03-01", "日期应为 YYYY-MM-DD：2026-13-01"},
      {"2020-01-01", "2026-03-01", "一次最多导出 366 天"},
  };
  for (const auto& b : bad) {
    auto r = ledgerCsv(*store_, b.from, b.to);
    ASSERT_FALSE(r) << b.from;
    EXPECT_EQ(r.error(), b.err);
  }
}

}  // namespace
}  // namespace orvane::app
