// The exact bytes the page receives for each of the controller's values:
// member names and order, optional members, escaping and number forms.
#include "page/replies.h"

#include <gtest/gtest.h>

namespace orvane::page {
namespace {

// "online", "detail" and "req_handled" are present in every case, while "since", "last_err" and
// "token_invalid" are left out when they are empty or false.
TEST(Replies, Status) {
  agent::Status online;
  online.Online = true;
  online.Detail = "在线";
  online.Since = "2026-01-02T03:04:05+08:00";
  // This is the largest unsigned 64-bit value. It must be printed digit for digit, which a signed
  // integer or a double on the way would not manage.
  online.ReqHandled = 18446744073709551615ull;
  agent::Status offline;
  offline.Detail = "dial: <x> & y";
  offline.LastErr = offline.Detail;
  offline.Since = "2026-01-02T03:04:05Z";
  offline.ReqHandled = 3;
  agent::Status rejected;
  rejected.Detail = rejected.LastErr = "登录已失效（绑定码被重置或在其他设备登录）";
  rejected.TokenInvalid = true;
  struct Case {
    agent::Status status;
    std::string want;
  } cases[] = {
      {agent::Status{}, R"({"online":false,"detail":"","req_handled":0})"},
      {app::notStartedStatus(), R"({"online":false,"detail":"未启动","req_handled":0})"},
      {app::pausedStatus(), R"({"online":false,"detail":"已暂停出租","req_handled":0})"},
      {online,
       R"({"online":true,"detail":"在线","since":"2026-01-02T03:04:05+08:00","req_handled":18446744073709551615})"},
      {offline, R"({"online":false,"detail":"dial: \u003cx\u003e \u0026 y","last_err":"dial: \u003cx\u003e \u0026 y",)"
                R"("since":"2026-01-02T03:04:05Z","req_handled":3})"},
      {rejected, R"({"online":false,"detail":"登录已失效（绑定码被重置或在其他设备登录）",)"
                 R"("last_err":"登录已失效（绑定码被重置或在其他设备登录）","req_handled":0,"token_invalid":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(statusJson(c.status), c.want);
}

// An empty user name or server is dropped from the reply, but the two flags are written even when
// false.
TEST(Replies, Info) {
  struct Case {
    app::Step0Info info;
    std::string want;
  } cases[] = {
      {{false, "", "", false}, R"({"configured":false,"has_key":false})"},
      {{true, "u<1>", "https://s", true},
       R"({"configured":true,"username":"u\u003c1\u003e","server":"https://s","has_key":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(infoJson(c.info), c.want);
}

TEST(Replies, StatsWithNothingReportedHasEveryMember) {
  app::AgentStats s;
  // An engaged but empty list is written as [], whereas the lists left untouched here, such as
  // ByDay and TopKeys, are written as null. Without this line the two forms could not be told
  // apart.
  s.Models.emplace();
  EXPECT_EQ(statsJson(s),
            R"({"today":{"requests":0,"prompt_tokens":0,"completion_tokens":0,"cost_cny":null,"errors":0},)"
            R"("yesterday":{"requests":0,"prompt_tokens":0,"completion_tokens":0,"cost_cny":null},)"
            R"("week":{"requests":0,"prompt_tokens":0,"completion_tokens":0,"cost_cny":null,"errors":0},)"
            R"("total":{"requests":0,"prompt_tokens":0,"completion_tokens":0},"by_day":null,)"
            R"("keys":{"active":0,"total":0,"used_today":0},"codes":{"active":0,"sold":0},)"
            R"("models_top":null,"top_keys":null,"keys_active":0,"codes_active":0,"models":[]})");
}

TEST(Replies, StatsFilledIn) {
  app::AgentStats s;
  // The values in this test differ from one another, so two members swapped in the reply would
  // show up as a mismatch.
  s.Today = {1, 2, 3, 0.5, 4};
  // An absent cost is written as null and not as 0 or left out, even when the other members of the
  // period are filled in.
  s.Yesterday = {5, 6, 7, std::nullopt};
  s.Week = {8, 9, 10, 12.25, 11};
  s.Total = {12, 13, 14};
  s.ByDay = {{"2026-03-01", 15, 16}};
  // The negative count checks that the number is treated as signed and passed through without
  // being raised to zero.
  s.Keys = {-1, 17, 18};
  s.Codes = {19, 20};
  s.ModelsTop = {{"glm-4.6", 21, 22}};
  s.TopKeys = {{"ab<", "家", 23, 24}};
  s.KeysActive = 25;
  s.CodesActive = 26;
  s.Models = std::vector<std::string>{"glm-4.6", "glm&"};
  EXPECT_EQ(statsJson(s),
            R"({"today":{"requests":1,"prompt_tokens":2,"completion_tokens":3,"cost_cny":0.5,"errors":4},)"
            R"("yesterday":{"requests":5,"prompt_tokens":6,"completion_tokens":7,"cost_cny":null},)"
            R"("week":{"requests":8,"prompt_tokens":9,"completion_tokens":10,"cost_cny":12.25,"errors":11},)"
            R"("total":{"requests":12,"prompt_tokens":13,"completion_tokens":14},)"
            R"("by_day":[{"day":"2026-03-01","requests":15,"tokens":16}],)"
            R"("keys":{"active":-1,"total":17,"used_today":18},"codes":{"active":19,"sold":20},)"
            R"("models_top":[{"model":"glm-4.6","requests":21,"tokens":22}],)"
            R"("top_keys":[{"tail":"ab\u003c","label":"家","requests":23,"tokens":24}],)"
            R"("keys_active":25,"codes_active":26,"models":["glm-4.6","glm\u0026"]})");
}

// Amounts as JavaScript prints them; a value JSON cannot hold is null.
TEST(Replies, StatsAmounts) {
  // The cases sit around the points where JavaScript changes notation: 0.000001 stays decimal
  // while 1.25e-7 takes an exponent, and 1e21 is written with a plus sign. The product 1e300 *
  // 1e300 overflows to infinity, which gives null.
  struct Case {
    double amount;
    std::string want;
  } cases[] = {
      {0, "0"},           {1.25e-7, "1.25e-7"}, {0.000001, "0.000001"}, {12345678.5, "12345678.5"},
      {1e21, "1e+21"},    {-2.5, "-2.5"},       {0.1, "0.1"},           {1e300 * 1e300, "null"},
  };
  for (const auto& c : cases) {
    app::AgentStats s;
    s.Week.CostCny = c.amount;
    const std::string j = statsJson(s);
    // The search starts at "week" because the other periods have a cost of their own. The trailing
    // comma makes the whole number match, so 0.10000000000000001 would not pass for 0.1.
    EXPECT_NE(j.find(R"("week":{"requests":0,"prompt_tokens":0,"completion_tokens":0,"cost_cny":)" + c.want + ","),
              std::string::npos)
        << c.amount << ": " << j;
  }
}

// Gives consecutive numbers so that each member can be recognised: totals(10) shows up as 10, 11,
// 12 and 13. The fifth value, here 14, does not appear in the replies.
ledger::Totals totals(std::int64_t base) { return {base, base + 1, base + 2, base + 3, base + 4}; }

TEST(Replies, LedgerDay) {
  app::LedgerDay d;
  d.day = "2026-03-01";
  d.today = true;
  d.totals = totals(10);
  d.dropped = 2;
  // A model with an empty name keeps a line of its own. The line for the folded models also has an
  // empty name, and only its "others" member sets it apart.
  d.byModel.shown = {{"glm-4.6", totals(1)}, {"", totals(20)}};
  d.byModel.rest = totals(30);
  d.byModel.folded = 7;
  ledger::Record r;
  // This is midnight at the start of 2026-03-01 in UTC+8, or 16:00 UTC on the day before.
  r.startedMs = 1772294400000;
  r.path = "/api/paas/v4/chat/completions";
  r.model = "m<1>";
  r.streamed = true;
  r.status = 200;
  r.ending = "end";
  r.headMs = 40;
  r.totalMs = 900;
  // Only the prompt count is set, so the completion count is unknown and must be written as null,
  // not 0.
  r.promptTokens = 5;
  d.recent = {r};
  // The first event is the later of the two, which shows that the reply keeps the given order and
  // does not sort by time.
  d.events = {{1772294500000, "resume", ""}, {1772294400001, "pause", "不在出租时段"}};
  EXPECT_EQ(ledgerDayJson(d),
            R"({"day":"2026-03-01","today":true,)"
            R"("requests":10,"prompt_tokens":11,"completion_tokens":12,"unknown_usage":13,"dropped":2,)"
            R"("by_model":[{"model":"glm-4.6","requests":1,"prompt_tokens":2,"completion_tokens":3,"unknown_usage":4},)"
            R"({"model":"","requests":20,"prompt_tokens":21,"completion_tokens":22,"unknown_usage":23},)"
            R"({"model":"","others":7,"requests":30,"prompt_tokens":31,"completion_tokens":32,"unknown_usage":33}],)"
            R"("recent":[{"started_ms":1772294400000,"path":"/api/paas/v4/chat/completions","model":"m\u003c1\u003e",)"
            R"("streamed":true,"status":200,"ending":"end","head_ms":40,"total_ms":900,"prompt_tokens":5,)"
            R"("completion_tokens":null}],)"
            R"("events":[{"at_ms":1772294500000,"kind":"resume","detail":""},)"
            R"({"at_ms":1772294400001,"kind":"pause","detail":"不在出租时段"}]})");
  // Nothing folded: no "others" line.
  d.byModel.folded = 0;
  // The rest still holds totals(30) here, so it is the folded count alone that decides whether the
  // line is written.
  EXPECT_EQ(ledgerDayJson(d).find("others"), std::string::npos);
}

TEST(Replies, LedgerHistory) {
  // A day with no requests is still listed, and the days keep the order they are given in.
  app::LedgerHistory h{"2026-03-01", {{"2026-02-28", totals(0)}, {"2026-03-01", totals(5)}}};
  EXPECT_EQ(ledgerHistoryJson(h),
            R"({"today":"2026-03-01","days":[)"
            R"({"day":"2026-02-28","requests":0,"prompt_tokens":1,"completion_tokens":2,"unknown_usage":3},)"
            R"({"day":"2026-03-01","requests":5,"prompt_tokens":6,"completion_tokens":7,"unknown_usage":8}]})");
}

TEST(Replies, Plan) {
  lending::LendingView v;
  // Windows are held in minutes from midnight: 23 * 60 = 1380 is written as "23:00" and 2 * 60 =
  // 120 as "02:00". An end smaller than the start is written as it stands.
  v.plan.windows = {{8 * 60, 22 * 60}, {23 * 60, 2 * 60}};
  v.plan.zone = "Asia/Shanghai";
  v.plan.dailyTokens = 5000;
  v.plan.quotaRefusals = 3;
  v.planVersion = "v7";
  // The name goes into "zone_in_force", while the offset of 28800 seconds gives the label "UTC+8".
  v.zone = lending::Zone::fixed(8 * 3600, "Asia/Shanghai");
  v.machineZone = lending::Zone::fixed(0, "UTC");
  v.nowMs = 1772294400000;
  v.decision.lend = false;
  v.decision.reason = lending::Reason::Hours;
  v.decision.untilMs = 1772300000000;
  v.detail = "不在出租时段";
  // Counting starts an hour before nowMs, so "counted_from_ms" is 1772294400000 - 3600000 =
  // 1772290800000.
  v.count = {1772294400000 - 3600000, 1772294400000 - 3600000, 700, 100, 1};
  v.countWholeDay = true;
  v.ledgerOpen = true;
  // The reply is split around "state", so the three checks below share everything that a changed
  // decision must not touch.
  const std::string head =
      R"({"hours":["08:00-22:00","23:00-02:00"],"zone":"Asia/Shanghai","daily_tokens":5000,"quota_refusals":3,)"
      R"("quota_minutes":5,"cooldown_minutes":30,"keep_days":90,"version":"v7","error":"",)"
      R"("zone_in_force":"Asia/Shanghai","zone_label":"UTC+8","machine_zone":"UTC",)";
  const std::string tail =
      R"("today":{"tokens":700,"estimated":100,"unreported":1,"counted_from_ms":1772290800000,"whole_day":true,)"
      R"("day_zone":"UTC+8"},"ledger":true,"now_ms":1772294400000})";
  EXPECT_EQ(planJson(v),
            head + R"("state":{"lend":false,"reason":"hours","detail":"不在出租时段","until_ms":1772300000000},)" + tail);
  // When lending starts by itself is said before when the decision changes.
  v.decision.lendsAtMs = 1772310000000;
  // untilMs still holds 1772300000000, yet the later lendsAtMs is the one written.
  EXPECT_EQ(planJson(v),
            head + R"("state":{"lend":false,"reason":"hours","detail":"不在出租时段","until_ms":1772310000000},)" + tail);
  // A default decision lends and clears both times, so "until_ms" becomes null. The detail belongs
  // to the view, not the decision, and has to be cleared separately.
  v.decision = {};
  v.detail.clear();
  EXPECT_EQ(planJson(v), head + R"("state":{"lend":true,"reason":"","detail":"","until_ms":null},)" + tail);
}

}  // namespace
}  // namespace orvane::page
