// `orvane-relay log` and `orvane-relay plan` as a user runs them, on a
// ledger and a plan file in a throw-away home.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "headless/figures.h"
#include "ledger/day.h"
#include "lending/plan_file.h"
#include "ledger/store.h"
#include "run_relay.h"

namespace orvane::headless {
namespace {

namespace fs = std::filesystem;
using orvane::testing::runRelay;

// Runs the relay's log and plan commands as child processes on a temporary home folder and checks
// their exit codes, their text and the files they leave. The tests write records straight into the
// ledger through the store, then let the commands read them back, so both sides must agree on the
// file and on where a day starts. Days are the platform's, at UTC+8, whatever zone the machine
// has. Within a test the runs share the home folder, so a later plan command starts from what the
// earlier ones saved.
class LedgerCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/orvane-ledger-cmd-XXXXXX";
    home_ = mkdtemp(tmpl);
    fs::create_directories(home_ + "/.tandemix");
  }
  // Runs after a failed ASSERT as well, so a broken test leaves no folder behind.
  void TearDown() override { fs::remove_all(home_); }

  // The start of the platform's day now.
  static std::int64_t platformToday() {
    // The day starts at midnight UTC+8, which is 16:00 UTC on the date before, not at the
    // machine's own midnight.
    return ledger::platformDayStart(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  }

  // Two requests today (one from a buyer who put a terminal escape and a
  // formula into the model name), one yesterday by the platform's day.
  void fill() {
    auto opened = ledger::Store::open(home_ + "/.tandemix/ledger.db");
    // ASSERT_TRUE returns from the function it stands in and so needs a void one; that is why the
    // day's start is handed on through todayStart_ and not returned.
    ASSERT_TRUE(opened) << opened.error();
    std::int64_t today = platformToday();
    todayStart_ = today;
    ledger::Record a;
    a.startedMs = today + 1000;
    a.path = "/api/paas/v4/chat/completions";
    a.model = "glm-4.6";
    a.streamed = true;
    a.status = 200;
    a.ending = "end";
    a.headMs = 120;
    a.totalMs = 3400;
    a.requestBytes = 80;
    a.answerBytes = 900;
    a.promptTokens = 11;
    a.completionTokens = 22;
    ledger::Record b = a;
    b.startedMs = today + 2000;
    b.model = "=HYPERLINK(\"x\")\x1b[31m";
    b.streamed = false;
    b.status = 429;
    // No value, which is different from 0: these come out as null in JSON and add to the count of
    // requests without reported usage.
    b.promptTokens.reset();
    b.completionTokens.reset();
    b.headMs.reset();
    ledger::Record c = a;
    // One millisecond before the day starts, the closest a record can be to today without
    // belonging to it. The default log must leave it out; a span from yesterday must include it.
    c.startedMs = today - 1;
    ASSERT_TRUE(opened->store->append({a, b, c}, {}));
  }

  std::string home_;
  std::int64_t todayStart_ = 0;
};

// Exit code 1 stands for a ledger that is absent or unreadable, 2 for a command line that is
// refused. The three output forms are read from the same records, so their differences are
// differences of form.
TEST_F(LedgerCommands, LogAsTableJsonLinesAndCsv) {
  // No file yet, said in the run's language with no system text inside; a
  // file that is no ledger is not "no ledger yet".
  auto none = runRelay({"log"}, home_, "", testing::kChinese);
  EXPECT_EQ(none.exit, 1);
  EXPECT_NE(none.err.find("还没有账本（" + home_ + "/.tandemix/ledger.db）"), std::string::npos) << none.err;
  {
    // The inner block closes the stream, so the text is on disk before the relay opens the file.
    std::ofstream garbage(home_ + "/.tandemix/ledger.db");
    garbage << "not a ledger";
  }
  auto unreadable = runRelay({"log"}, home_);
  EXPECT_EQ(unreadable.exit, 1);
  EXPECT_NE(unreadable.err.find("the ledger cannot be read ("), std::string::npos) << unreadable.err;
  // fill() opens a ledger at this same path, so the garbage has to go first.
  std::filesystem::remove(home_ + "/.tandemix/ledger.db");
  fill();

  auto table = runRelay({"log"}, home_, "", testing::kChinese);
  ASSERT_EQ(table.exit, 0) << table.err;
  // Two requests, as yesterday's is outside the span. The sums 11 and 22 come from the first
  // alone; the second reported nothing and is counted on the line below instead.
  EXPECT_NE(table.out.find("）：\n  2 次请求 · 输入 11 · 输出 22 tokens\n  其中 1 次未报告用量"), std::string::npos)
      << table.out;
  EXPECT_NE(table.out.find("glm-4.6"), std::string::npos);
  EXPECT_EQ(table.out.find('\x1b'), std::string::npos) << "a buyer's text reached the terminal raw";
  EXPECT_EQ(table.out.find("显示最近"), std::string::npos) << "all of two shown, nothing more to see";

  auto english = runRelay({"log", "--wide"}, home_);
  ASSERT_EQ(english.exit, 0) << english.err;
  EXPECT_NE(english.out.find("Today ("), std::string::npos) << english.out;
  EXPECT_NE(english.out.find("/api/paas/v4/chat/completions"), std::string::npos) << english.out;

  auto json = runRelay({"log", "--json"}, home_);
  ASSERT_EQ(json.exit, 0) << json.err;
  std::istringstream lines(json.out);
  std::vector<nlohmann::json> rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(nlohmann::json::parse(line));
  // Oldest first: row 0 started at one second into the day, row 1 at two.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["model"], "glm-4.6");
  EXPECT_EQ(rows[0]["streamed"], true);
  EXPECT_EQ(rows[0]["prompt_tokens"], 11);
  EXPECT_EQ(rows[0]["head_ms"], 120);
  EXPECT_TRUE(rows[1]["prompt_tokens"].is_null());
  EXPECT_TRUE(rows[1]["head_ms"].is_null());
  EXPECT_EQ(rows[1]["status"], 429);
  // Parsing gives back the buyer's exact text, escape byte included, while the raw output below
  // holds no such byte: JSON carries it in escaped form, so nothing is lost.
  EXPECT_EQ(rows[1]["model"], "=HYPERLINK(\"x\")\x1b[31m");
  EXPECT_EQ(json.out.find('\x1b'), std::string::npos);

  // One millisecond before today's start lies in yesterday, so its date opens the span to the
  // third record.
  auto csv = runRelay({"log", "--csv", "--since", ledger::platformDate(todayStart_ - 1)}, home_);
  ASSERT_EQ(csv.exit, 0) << csv.err;
  // rfind with position 0 tests only the beginning of the text. The header ends in CRLF, and since
  // that has one \n, the header and three records count as 4 below.
  EXPECT_EQ(csv.out.rfind("started,path,model,streamed,status,ending,head_ms,total_ms,request_bytes,answer_bytes,"
                          "prompt_tokens,completion_tokens\r\n",
                          0),
            0u);
  EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 4);
  // The leading apostrophe makes a spreadsheet take the cell as text and not as a formula. Quotes
  // are doubled as CSV wants, and the escape byte has become U+FFFD, the three bytes EF BF BD.
  EXPECT_NE(csv.out.find(",\"'=HYPERLINK(\"\"x\"\")\xEF\xBF\xBD[31m\","), std::string::npos) << csv.out;

  const std::pair<std::vector<std::string>, const char*> bad[] = {
      {{"log", "--since", "yesterday"}, "YYYY-MM-DD"},
      {{"log", "--json", "--csv"}, "do not go together"},
      {{"log", "extra"}, "unexpected argument extra"},
  };
  for (const auto& [args, why] : bad) {
    auto r = runRelay(args, home_);
    EXPECT_EQ(r.exit, 2) << args.back();
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
  }
  auto chinese = runRelay({"log", "--since", "yesterday"}, home_, "", testing::kChinese);
  EXPECT_EQ(chinese.exit, 2);
  EXPECT_NE(chinese.err.find("--since 需要 YYYY-MM-DD 格式的日期\n用法：orvane-relay log "), std::string::npos)
      << chinese.err;
}

// A day with more requests than the table shows, over several days and
// models: the latest 50 and how to see more, --limit, the spans, --summary.
TEST_F(LedgerCommands, LogShowsTheLatestAndSumsDaysAndModels) {
  auto opened = ledger::Store::open(home_ + "/.tandemix/ledger.db");
  ASSERT_TRUE(opened) << opened.error();
  const std::int64_t today = platformToday();
  std::vector<ledger::Record> records;
  // One request a minute. Every third, 40 in all, has no usage; the other 80 report 1000 prompt
  // tokens each, which gives the 80000 that the summary must show.
  for (int i = 0; i < 120; ++i) {
    ledger::Record r;
    r.startedMs = today + 60000 * i;
    r.path = "/v4/chat/completions";
    r.model = i % 3 == 0 ? "glm-4-flash" : "glm-4.6";
    r.status = 200;
    r.ending = "end";
    r.totalMs = 100;
    if (r.model == "glm-4.6") {
      r.promptTokens = 1000;
      r.completionTokens = 2000 + i;
    }
    records.push_back(r);
  }
  // Record 1 has usage, as 1 % 3 is not 0. Moved back three days and 5 ms into that day, it falls
  // in the earliest day that --days 4 covers, since today is one of the four.
  ledger::Record old = records[1];
  old.startedMs = today - 3 * ledger::kDayMs + 5;
  records.push_back(old);
  ASSERT_TRUE(opened->store->append(records, {}));

  auto table = runRelay({"log"}, home_);
  ASSERT_EQ(table.exit, 0) << table.err;
  EXPECT_NE(table.out.find("The latest 50 of 120 requests; more with --limit N or all, details with --wide"), std::string::npos)
      << table.out;
  // 62 lines, of which 50 are the requests, one line each. A line added to or taken from the
  // table's head or foot changes this sum.
  EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 3 + 1 + 4 + 1 + 1 + 50 + 2) << table.out;
  // The last of the day is there, the 70th is not.
  auto minute = [](std::int64_t ms) { return ledger::localDateTime(ms).substr(5, 11); };
  // The latest 50 are i = 70 to 119, so minute 69 is the newest one left out: the tightest check
  // on the cut. The times are formatted in this process, which must therefore stand in the same
  // zone as the relay it starts.
  EXPECT_NE(table.out.find(minute(today + 119 * 60'000)), std::string::npos);
  EXPECT_EQ(table.out.find(minute(today + 69 * 60'000)), std::string::npos);
  // glm-4-flash never reported usage: unknown, not 0.
  std::istringstream lines(table.out);
  for (std::string line; std::getline(lines, line);) {
    // Measured in terminal columns, not bytes or characters, as a wide character takes two.
    EXPECT_LE(displayWidth(line), 80u) << line;
    if (line.find("glm-4-flash") != std::string::npos) {
      EXPECT_NE(line.find("—"), std::string::npos) << line;
      EXPECT_EQ(line.find(" 0 "), std::string::npos) << line;
    }
  }

  // A wide run is not told to ask for --wide.
  auto wide = runRelay({"log", "--wide"}, home_);
  ASSERT_EQ(wide.exit, 0) << wide.err;
  // The newline right after "all" proves that the sentence ends there.
  EXPECT_NE(wide.out.find("The latest 50 of 120 requests; more with --limit N or all\n"), std::string::npos) << wide.out;

  auto all = runRelay({"log", "--limit", "all", "--days", "4"}, home_);
  ASSERT_EQ(all.exit, 0) << all.err;
  EXPECT_EQ(all.out.find("The latest"), std::string::npos) << all.out;
  // The 120 of today and the one from three days before.
  EXPECT_NE(all.out.find(":\n  121 requests"), std::string::npos) << all.out;

  auto json = runRelay({"log", "--json", "--limit", "7"}, home_);
  ASSERT_EQ(json.exit, 0) << json.err;
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 7);

  auto summary = runRelay({"log", "--summary", "--days", "4", "--json"}, home_);
  ASSERT_EQ(summary.exit, 0) << summary.err;
  std::vector<nlohmann::json> days;
  std::istringstream sl(summary.out);
  for (std::string line; std::getline(sl, line);) days.push_back(nlohmann::json::parse(line));
  // One row for each pair of day and model that has requests, the oldest day first: one row for
  // the old record and two for today. Days without requests give no row.
  ASSERT_EQ(days.size(), 3u) << summary.out;
  EXPECT_EQ(days[0]["day"], ledger::platformDate(old.startedMs));
  EXPECT_EQ(days[0]["requests"], 1);
  EXPECT_EQ(days[1]["model"], "glm-4.6");
  EXPECT_EQ(days[1]["requests"], 80);
  EXPECT_EQ(days[1]["prompt_tokens"], 80000);
  EXPECT_EQ(days[2]["model"], "glm-4-flash");
  // With no report at all the sum is null; a 0 would claim that nothing was used. The 40 requests
  // are still counted, in their own field.
  EXPECT_TRUE(days[2]["prompt_tokens"].is_null());
  EXPECT_EQ(days[2]["unreported_requests"], 40);

  auto summed = runRelay({"log", "--summary", "--days", "4"}, home_, "", testing::kChinese);
  ASSERT_EQ(summed.exit, 0) << summed.err;
  EXPECT_NE(summed.out.find("合计"), std::string::npos) << summed.out;
  // 80000 / 10000, from today's row. The sum over both days is 81000 and would read 8.1万.
  EXPECT_NE(summed.out.find("8.0万"), std::string::npos) << summed.out;

  auto until = runRelay({"log", "--until", ledger::platformDate(old.startedMs), "--csv"}, home_);
  ASSERT_EQ(until.exit, 0) << until.err;
  // The header and the old record: the day given to --until is itself included, and today is not.
  EXPECT_EQ(std::count(until.out.begin(), until.out.end(), '\n'), 2) << until.out;
}

// Every time `log` prints says its zone, as the machine's clock stood then;
// the table stays within 80 columns whatever the label's width.
TEST_F(LedgerCommands, LogTimesSayTheirZone) {
  auto opened = ledger::Store::open(home_ + "/.tandemix/ledger.db");
  ASSERT_TRUE(opened) << opened.error();
  const std::int64_t today = platformToday();
  ledger::Record r;
  r.startedMs = today + 3 * 3600000 + 5 * 60000 + 7000;  // 03:05:07 on the platform's day
  r.path = "/v4/chat/completions";
  // The long name, the long ending and the seven-digit token counts press on the table's width, so
  // that a wider zone label has little room to spare.
  r.model = "glm-4-plus-long-model-name";
  r.status = 200;
  r.ending = "upstream_failed";
  r.totalMs = 123456;
  r.promptTokens = 1234567;
  r.completionTokens = 7654321;
  ASSERT_TRUE(opened->store->append({r}, {}));
  struct Case {
    const char* tz;
    const char* table;  // the time as the table shows it
    const char* wide;
  };
  // 03:05:07 at UTC+8 is 19:05:07 UTC on the date before, and 5:30 later 00:35:07 in Kolkata. St
  // John's is 3:30 or 2:30 behind UTC by season, so the hour differs but the minutes are 35 either
  // way; just that part is compared.
  const Case cases[] = {
      {"Asia/Shanghai", " 03:05 UTC+8 ", "03:05:07 UTC+8"},
      {"UTC", " 19:05 UTC ", "19:05:07 UTC"},
      {"Asia/Kolkata", " 00:35 UTC+5:30 ", "00:35:07 UTC+5:30"},
      {"America/St_Johns", ":35 UTC-", ":35:07 UTC-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    for (const auto& lang : {std::vector<std::pair<std::string, std::string>>{}, testing::kChinese}) {
      auto env = lang;
      // Set for the child process alone; the test's own zone stays as it is.
      env.emplace_back("TZ", c.tz);
      auto table = runRelay({"log"}, home_, "", env);
      ASSERT_EQ(table.exit, 0) << table.err;
      EXPECT_NE(table.out.find(c.table), std::string::npos) << table.out;
      std::istringstream lines(table.out);
      for (std::string line; std::getline(lines, line);) EXPECT_LE(displayWidth(line), 80u) << line;
      auto wide = runRelay({"log", "--wide"}, home_, "", env);
      ASSERT_EQ(wide.exit, 0) << wide.err;
      EXPECT_NE(wide.out.find(c.wide), std::string::npos) << wide.out;
    }
  }
  // The machine-readable forms keep UTC, marked as such.
  auto csv = runRelay({"log", "--csv"}, home_, "", {{"TZ", "Asia/Shanghai"}});
  // Run under UTC+8 on purpose: local time would read 03:05:07 here.
  EXPECT_NE(csv.out.find("T19:05:07.000Z,"), std::string::npos) << csv.out;
}

TEST_F(LedgerCommands, PlanShowsAndChanges) {
  fill();
  auto shown = runRelay({"plan"}, home_, "", testing::kChinese);
  ASSERT_EQ(shown.exit, 0) << shown.err;
  EXPECT_NE(shown.out.find("出租时段：全天"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("额度保护：关闭"), std::string::npos);
  // Showing the plan must not create its file; the defaults are shown without one.
  EXPECT_FALSE(fs::exists(home_ + "/.tandemix/plan.json"));

  // Values are given both after a space and after an equals sign, and both forms must be taken.
  auto changed = runRelay({"plan", "--hours", "22:00-08:00,12:00-13:00", "--daily-tokens=500000",
                           "--quota-guard", "3/5/30", "--keep-days", "30"},
                          home_, "", testing::kChinese);
  ASSERT_EQ(changed.exit, 0) << changed.err;
  EXPECT_NE(changed.out.find("22:00-08:00、12:00-13:00"), std::string::npos) << changed.out;
  // 33 is 11 + 22 from today's one reported answer; yesterday's equal record does not count toward
  // the day's cap.
  EXPECT_NE(changed.out.find("500,000 tokens（按平台日，UTC+8），今日已出租 33 tokens"), std::string::npos) << changed.out;
  {
    // An answer without a usage report counts by its estimate, as the
    // running relay counts it toward the cap, and says so.
    auto opened = ledger::Store::open(home_ + "/.tandemix/ledger.db");
    ASSERT_TRUE(opened) << opened.error();
    ledger::Record unreported;
    unreported.startedMs = todayStart_ + 3000;
    unreported.model = "glm-4.5";
    unreported.status = 200;
    unreported.estimatedTokens = 120;
    ASSERT_TRUE(opened->store->append({unreported}, {}));
  }
  auto estimated = runRelay({"plan"}, home_, "", testing::kChinese);
  // 33 reported + 120 estimated = 153, with the estimated share named apart.
  EXPECT_NE(estimated.out.find("今日已出租 153 tokens（含估算 120）"), std::string::npos) << estimated.out;
  // Said truthfully: a running relay picks it up by itself.
  EXPECT_NE(changed.out.find("2 秒内"), std::string::npos) << changed.out;
  EXPECT_EQ(changed.out.find("重启"), std::string::npos) << changed.out;
  auto saved = lending::loadPlan(home_ + "/.tandemix/plan.json");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->windows.size(), 2u);
  EXPECT_EQ(saved->dailyTokens, 500000);
  EXPECT_EQ(saved->quotaRefusals, 3);
  EXPECT_EQ(saved->keepDays, 30);
  struct stat st {};
  ASSERT_EQ(::stat((home_ + "/.tandemix/plan.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Clears the hours and the guard but does not touch the daily cap, which is still 500000 when
  // the file is loaded further down.
  auto off = runRelay({"plan", "--hours", "off", "--quota-guard", "off"}, home_, "", testing::kChinese);
  ASSERT_EQ(off.exit, 0) << off.err;
  EXPECT_NE(off.out.find("出租时段：全天"), std::string::npos) << off.out;

  // Each is refused with exit code 2 and a text that names the option or the fault. Equal start
  // and end times are refused too, and not read as an empty window or a whole day.
  const std::pair<std::vector<std::string>, const char*> bad[] = {
      {{"plan", "--hours", "22-08"}, "HH:MM-HH:MM"},
      {{"plan", "--hours", "08:00-08:00"}, "starts and ends at the same time"},
      {{"plan", "--zone", "Mars/Olympus"}, "unknown time zone: Mars/Olympus"},
      {{"plan", "--daily-tokens", "-5"}, "--daily-tokens takes"},
      {{"plan", "--quota-guard", "3"}, "--quota-guard takes"},
      {{"plan", "--keep-days", "9999"}, "--keep-days takes"},
      {{"plan", "--hours"}, "--hours needs a value"},
      {{"plan", "--colour", "red"}, "unexpected argument --colour"},
  };
  for (const auto& [args, why] : bad) {
    auto r = runRelay(args, home_);
    EXPECT_EQ(r.exit, 2) << args[1];
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
  }
  // Nothing of the refused changes was saved.
  auto after = lending::loadPlan(home_ + "/.tandemix/plan.json");
  ASSERT_TRUE(after);
  // Two of the refused runs could have changed the file's cap or its retention; the cap set at the
  // start is still there.
  EXPECT_EQ(after->dailyTokens, 500000);

  // As a person types it: full-width digits, grouped numbers, "不限".
  auto typed = runRelay({"plan", "--hours", "２２：００－０８：００", "--daily-tokens", "1,000,000", "--zone",
                         "Asia/Shanghai"},
                        home_, "", testing::kChinese);
  ASSERT_EQ(typed.exit, 0) << typed.err;
  EXPECT_NE(typed.out.find("22:00-08:00（Asia/Shanghai，UTC+8）"), std::string::npos) << typed.out;
  EXPECT_NE(typed.out.find("1,000,000 tokens"), std::string::npos) << typed.out;
  // A zone whose name is its offset is said once.
  auto utc = runRelay({"plan", "--zone", "UTC"}, home_, "", testing::kChinese);
  ASSERT_EQ(utc.exit, 0) << utc.err;
  // This run gives a zone but no hours, so the window comes from the run before: an option that is
  // not given keeps its saved value.
  EXPECT_NE(utc.out.find("22:00-08:00（UTC）"), std::string::npos) << utc.out;
  // Has to run before the English one below, which changes nothing and shows what this one saved.
  // Zero days to keep means that nothing is recorded.
  auto nocap = runRelay({"plan", "--daily-tokens", "不限", "--keep-days", "0"}, home_, "", testing::kChinese);
  // The same in an English run.
  auto english = runRelay({"plan"}, home_);
  EXPECT_NE(english.out.find("Daily cap: no cap"), std::string::npos) << english.out;
  ASSERT_EQ(nocap.exit, 0) << nocap.err;
  EXPECT_NE(nocap.out.find("每日上限：不限"), std::string::npos) << nocap.out;
  EXPECT_NE(nocap.out.find("不记录"), std::string::npos) << nocap.out;
}

// Two accounts in one folder keep their own plan and ledger; the app's own
// file keeps the first names.
TEST_F(LedgerCommands, EachAccountHasItsOwnPlan) {
  // The plan's file name is taken from the configuration's: work.json leads to work.plan.json, and
  // plan.json must not appear.
  auto work = runRelay({"plan", "--config", home_ + "/.tandemix/work.json", "--daily-tokens", "777"}, home_);
  ASSERT_EQ(work.exit, 0) << work.err;
  EXPECT_NE(work.out.find("work.plan.json"), std::string::npos) << work.out;
  EXPECT_FALSE(fs::exists(home_ + "/.tandemix/plan.json"));
  auto mine = runRelay({"plan", "--daily-tokens", "5"}, home_);
  ASSERT_EQ(mine.exit, 0) << mine.err;
  // Read after both runs, so this also shows that the second command left the first account's plan
  // alone.
  EXPECT_EQ(lending::loadPlan(home_ + "/.tandemix/work.plan.json")->dailyTokens, 777);
  EXPECT_EQ(lending::loadPlan(home_ + "/.tandemix/plan.json")->dailyTokens, 5);
}

}  // namespace
}  // namespace orvane::headless
