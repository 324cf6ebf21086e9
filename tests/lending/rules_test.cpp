// The lending rules as one table on a fake clock: the seller's pause and
// resume × lending hours × the daily cap × the quota guard, with the plan's
// zone other than the machine's (the rules never read the machine's).
#include "lending/rules.h"

#include <gtest/gtest.h>

#include "lending/wording.h"

namespace orvane::lending {
namespace {

// Calls the rules with fixed UTC milliseconds and compares what they decide, count and say, so no
// result depends on when the tests run. Small builders each fill in one part of a plan, guard or
// count; the table joins these into a Situation for decide(), while other tests feed refusals or
// tokens one at a time into a Guard or DayCount that is changed in place. Two midnights must be
// kept apart: the plan zone's, which governs the hours, and the one in UTC+8, which starts a new
// daily count.
constexpr std::int64_t kMin = 60000, kHour = 60 * kMin;
// 2026-12-15 00:00 UTC = 08:00 in Beijing (UTC+8), on the platform's day 12-15.
constexpr std::int64_t kDay0 = 1797292800000;

struct Row {
  const char* name;
  PlanSettings plan;
  DayCount count;
  Guard guard;
  bool manualPause;
  bool planBroken;
  std::int64_t now;
  // Expected:
  bool lend;
  Reason reason;
  // Empty when lending already, and also when no time can be told: a manual pause or a broken plan
  // ends by someone's action, not by the clock.
  std::optional<std::int64_t> lendsAt;
};

PlanSettings hours(std::initializer_list<LendWindow> w) {
  PlanSettings p;
  p.windows = w;
  p.zone = "Asia/Shanghai";
  return p;
}
// Takes the plan by value, so cap(100, nights) adds a cap to a copy and leaves nights as it was
// for the other rows.
PlanSettings cap(std::int64_t n, PlanSettings p = {}) {
  p.dailyTokens = n;
  return p;
}
Guard cooling(std::int64_t until) {
  Guard g;
  g.cooldownUntil = until;
  return g;
}
// The day's start and the start of counting are the same, so this is a whole day's count, with
// nothing estimated or unreported.
DayCount tokensOn(std::int64_t dayMs, std::int64_t n) { return DayCount{dayMs, dayMs, n, 0, 0}; }

TEST(Rules, Table) {
  // Beijing nights, 22:00-08:00, read in Beijing time whatever the machine says.
  const PlanSettings nights = hours({{22 * 60, 8 * 60}});
  const std::int64_t platformDay = kDay0 - 8 * kHour;  // 12-15 00:00 UTC+8
  // The cap is reached at exactly 100 and not at 99. In the row where a cool-down ends outside the
  // hours, it is 07:58 in Beijing and the cool-down ends at 08:01, after the window has closed at
  // 08:00. The reason stays Quota, but lendsAt moves on to 22:00, which is kDay0 + 14 h.
  const Row rows[] = {
      {"no plan lends", {}, {}, {}, false, false, kDay0, true, Reason::Lending, std::nullopt},
      // 07:59 Beijing is inside the night window; 08:00 is its end.
      {"inside the window", nights, {}, {}, false, false, kDay0 - kMin, true, Reason::Lending, std::nullopt},
      {"outside the window: opens at 22:00 Beijing", nights, {}, {}, false, false, kDay0 + kHour, false, Reason::Hours,
       kDay0 + 14 * kHour},
      {"a manual pause wins inside the window", nights, {}, {}, true, false, kDay0 - kHour, false,
       Reason::ManualPause, std::nullopt},
      {"a manual pause outside the window says only the pause", nights, {}, {}, true, false, kDay0 + kHour, false,
       Reason::ManualPause, std::nullopt},
      {"the cap reached: the platform's next day", cap(100), tokensOn(platformDay, 100), {}, false, false,
       kDay0 + 2 * kHour, false, Reason::Cap, platformDay + 24 * kHour},
      {"yesterday's count does not hold today", cap(100), tokensOn(platformDay - 24 * kHour, 500), {}, false, false,
       kDay0, true, Reason::Lending, std::nullopt},
      {"below the cap", cap(100), tokensOn(platformDay, 99), {}, false, false, kDay0, true, Reason::Lending,
       std::nullopt},
      // Capped, and the next day starts at 00:00 Beijing, outside the night's
      // hours? No: 00:00 is inside 22:00-08:00, so it lends then.
      {"cap and hours: the next day, inside the window", cap(100, nights), tokensOn(platformDay, 100), {}, false,
       false, kDay0 - kHour, false, Reason::Cap, platformDay + 24 * kHour},
      {"cooling down: ends on time", {}, {}, cooling(kDay0 + 30 * kMin), false, false, kDay0, false, Reason::Quota,
       kDay0 + 30 * kMin},
      {"cooled down", {}, {}, cooling(kDay0 + 30 * kMin), false, false, kDay0 + 30 * kMin, true, Reason::Lending,
       std::nullopt},
      {"cool-down ending outside the hours: lends when the window opens", nights, {}, cooling(kDay0 + kMin), false,
       false, kDay0 - 2 * kMin, false, Reason::Quota, kDay0 + 14 * kHour},
      {"a manual pause over a cool-down", {}, {}, cooling(kDay0 + kHour), true, false, kDay0, false,
       Reason::ManualPause, std::nullopt},
      {"a broken plan lends at no hour", {}, {}, {}, false, true, kDay0, false, Reason::PlanBroken, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Rows without a zone are read in UTC. The cap rows among them still expect the next day at
    // UTC+8 midnight, so the daily count does not follow the plan's zone.
    auto zone = Zone::named(r.plan.zone.empty() ? "UTC" : r.plan.zone);
    ASSERT_TRUE(zone);
    Decision d = decide(Situation{r.plan, *zone, r.count, r.guard, r.manualPause, r.planBroken, r.now});
    EXPECT_EQ(d.lend, r.lend);
    EXPECT_EQ(d.reason, r.reason);
    EXPECT_EQ(d.lendsAtMs, r.lendsAt);
  }
}

TEST(Rules, TheGuardCountsWithinItsSpanAndCoolsDownOnTime) {
  PlanSettings p;
  p.quotaRefusals = 3;
  p.quotaMinutes = 5;
  p.cooldownMinutes = 30;
  Guard g;
  // Any three neighbours here span eight minutes. At minute 8, for instance, only the refusals at
  // 4 and 8 fall within the last five.
  for (std::int64_t m : {0, 4, 8, 12}) noteRefusal(p, g, kDay0 + m * kMin);
  EXPECT_FALSE(g.cooldownUntil) << "three, but never three within five minutes";
  for (std::int64_t m : {20, 21, 22}) noteRefusal(p, g, kDay0 + m * kMin);
  ASSERT_TRUE(g.cooldownUntil);
  // The third refusal, at minute 22, starts the cool-down: 22 + 30 = 52.
  EXPECT_EQ(*g.cooldownUntil, kDay0 + 52 * kMin);
  // A lone refusal later never shortens it.
  noteRefusal(p, g, kDay0 + 23 * kMin);
  // Nor does it push the end out to 23 + 30 = 53.
  EXPECT_EQ(*g.cooldownUntil, kDay0 + 52 * kMin);
  // Zero refusals turns the guard off: even ten in the same millisecond start no cool-down.
  p.quotaRefusals = 0;
  Guard off;
  for (int i = 0; i < 10; ++i) noteRefusal(p, off, kDay0);
  EXPECT_FALSE(off.cooldownUntil);
}

TEST(Rules, CountsFollowThePlatformsDay) {
  const std::int64_t platformDay = kDay0 - 8 * kHour;
  DayCount c{platformDay, kDay0, 0, 0, 0};  // counted from start-up, 08:00 Beijing
  addTokens(c, kDay0 + kMin, 1000, false);
  // 300 and 3,000 give 1,100, a third of their sum. The true flag adds that to estimated as well
  // as tokens, and raises unreported by one.
  addTokens(c, kDay0 + 2 * kMin, estimateTokens(300, 3000), true);
  EXPECT_EQ(c.tokens, 1000 + 1100);
  EXPECT_EQ(c.estimated, 1100);
  EXPECT_EQ(c.unreported, 1);
  // 23:00 in UTC+8, still the same day. countOn returns a count and leaves c alone.
  EXPECT_EQ(countOn(c, kDay0 + 15 * kHour).tokens, 2100);
  // 16:00 UTC is midnight in UTC+8: a new day, counted whole from its start.
  DayCount next = countOn(c, kDay0 + 16 * kHour);
  EXPECT_EQ(next.tokens, 0);
  EXPECT_EQ(next.fromMs, next.dayStartMs);
  addTokens(c, kDay0 + 16 * kHour + kMin, 5, false);
  // The first tokens of a new day replace the old 2,100 instead of adding to them.
  EXPECT_EQ(c.tokens, 5);
  // A request that started yesterday and ended today belongs to yesterday.
  addTokens(c, kDay0 + 15 * kHour, 7, false);
  // c already stands for the later day, so the 7 tokens from 23:00 the evening before are left
  // out.
  EXPECT_EQ(c.tokens, 5);
}

TEST(Rules, WindowsAsPeopleTypeThem) {
  struct Case {
    const char* text;
    bool ok;
    LendWindow w;
  } cases[] = {
      {"22:00-08:00", true, {22 * 60, 8 * 60}},
      {"２２：００－０８：００", true, {22 * 60, 8 * 60}},
      {"22:00 – 08:00", true, {22 * 60, 8 * 60}},
      {"9:30~17:00", true, {9 * 60 + 30, 17 * 60}},
      {"00:00-24:00", true, {0, 0}},  // refused below: the whole day is no windows
      {"08:00-08:00", false, {}},
      {"25:00-08:00", false, {}},
      {"22:00", false, {}},
      {"22:00-08:00x", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto w = parseWindow(c.text);
    // The ok flag of this row is not used: the branch expects a refusal and skips the comparisons
    // below.
    if (std::string(c.text) == "00:00-24:00") {
      EXPECT_FALSE(w);
      continue;
    }
    EXPECT_EQ(w.ok(), c.ok) << (w ? "" : w.error());
    if (w && c.ok) {
      EXPECT_EQ(*w, c.w);
    }
  }
  // The table shows only that this text is refused; here the message must also give the reason,
  // that start and end are the same.
  auto same = parseWindow("08:00-08:00");
  ASSERT_FALSE(same);
  EXPECT_NE(same.error().find("开始与结束相同"), std::string::npos) << same.error();
}

TEST(Rules, EveryTimeShownCarriesItsZone) {
  auto bj = Zone::named("Asia/Shanghai");
  ASSERT_TRUE(bj);
  // The last argument is the current time, 09:00 in Beijing. A time on the same day shows the
  // clock alone, one on the next day gets the word for tomorrow, and one three days off gets its
  // date.
  EXPECT_EQ(clockText(kDay0 + 14 * kHour, *bj, kDay0 + kHour), "22:00 UTC+8");
  EXPECT_EQ(clockText(kDay0 + 17 * kHour, *bj, kDay0 + kHour), "明天 01:00 UTC+8");
  EXPECT_EQ(clockText(kDay0 + 3 * 24 * kHour, *bj, kDay0), "12-18 08:00 UTC+8");
  Decision hoursPause{false, Reason::Hours, kDay0 + 14 * kHour, kDay0 + 14 * kHour};
  EXPECT_EQ(pauseDetail(hoursPause, {}, "", *bj, kDay0 + kHour), "已暂停：不在出租时段，22:00 UTC+8 恢复");
  Decision capPause{false, Reason::Cap, kDay0 + 16 * kHour, kDay0 + 16 * kHour};
  // The 1,200 estimated tokens are part of the 360,458, not on top of them.
  DayCount c{0, 0, 360458, 1200, 3};
  EXPECT_EQ(pauseDetail(capPause, c, "", *bj, kDay0 + kHour),
            "已暂停：今日已出租 360,458 tokens（含估算 1,200），达到每日上限，明天 00:00 UTC+8 恢复");
  auto ny = Zone::named("America/New_York");
  ASSERT_TRUE(ny);
  EXPECT_EQ(ny->label(kDay0), "UTC-5");
  // The label depends on the moment asked about: 180 days after mid-December is June, so the same
  // zone gives another offset.
  EXPECT_EQ(ny->label(kDay0 + 180LL * 24 * kHour), "UTC-4");  // summer time
  EXPECT_FALSE(Zone::named("../../etc/passwd"));
  EXPECT_FALSE(Zone::named("Mars/Olympus"));
}

}  // namespace
}  // namespace orvane::lending
