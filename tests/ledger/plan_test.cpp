// The lending plan over a fake clock in a fixed zone (UTC+2, so local and
// platform days differ): hours across midnight, the daily cap, the quota
// guard, and manual actions.
#include "ledger/plan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ledger/day.h"
#include "ledger/plan_file.h"

namespace orvane::ledger {
namespace {

// Drives a Plan with times given as milliseconds since the epoch, so no test waits on a real
// clock. Refusals and manual actions change the plan's state, and decide() answers from that
// state, the time and the day's token count supplied by the caller, so the order of steps within a
// scenario matters. The later tests check the texts shown to the user, the parsing of windows, and
// a settings file written, read back and refused.
constexpr int kZone = 2 * 3600;
constexpr std::int64_t kMin = 60000;
// 2026-12-15 00:00 local (UTC+2).
constexpr std::int64_t kMidnight = 1797292800000 - kZone * 1000LL;

// day counts from kMidnight: at(8, 0, 1) is 1440 + 480 = 1920 minutes after it, 08:00 on the next
// day.
std::int64_t at(int hour, int minute = 0, int day = 0) {
  return kMidnight + (static_cast<std::int64_t>(day) * 1440 + hour * 60 + minute) * kMin;
}

// The same offset for any instant, so no clock change can shift the expected times.
ZoneOffset fixedZone() {
  return [](std::int64_t) { return kZone; };
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; a bad text is
// reported and an unparsed window returned.
LendWindow win(const char* text) {
  LendWindow w;
  EXPECT_TRUE(parseWindow(text, w)) << text;
  return w;
}

// One step of a scenario: an input, then what the plan decides.
struct Step {
  // Only Decide is compared with the fields after when. The other kinds just feed the plan, so a
  // step such as {S::Refused, at(10)} leaves the rest at the defaults.
  enum Kind { Decide, Refused, ManualPause, ManualResume } kind;
  std::int64_t when;
  std::int64_t todayTokens = 0;
  bool lend = true;
  std::string reason = "";
  // Always compared when the plan pauses, where nullopt means a pause with no known end. When it
  // lends, it is compared only if given.
  std::optional<std::int64_t> until = std::nullopt;
};

struct Scenario {
  const char* name;
  PlanSettings settings;
  std::vector<Step> steps;
};

TEST(Plan, Scenarios) {
  PlanSettings night;
  // The window opens at 22:00 sharp and is already closed at 08:00 sharp, as the steps at those
  // minutes expect.
  night.windows = {win("22:00-08:00")};
  PlanSettings twoWindows;
  twoWindows.windows = {win("12:00-13:00"), win("23:30-00:30")};
  PlanSettings cap;
  // Reaching the cap is enough: 999 still lends, 1000 does not.
  cap.dailyTokens = 1000;
  PlanSettings guard;
  // Three refusals within five minutes pause lending for 30 minutes from the third: 10:07 leads to
  // 10:37, and at 10:37 itself it lends again.
  guard.quotaRefusals = 3;
  guard.quotaMinutes = 5;
  guard.cooldownMinutes = 30;
  PlanSettings nightCap = night;
  nightCap.dailyTokens = 1000;
  // Local 23:00 is already 05:00 of the following platform day, so a cap met at that hour lifts
  // one kDayMs later than this, at 18:00 local the next day.
  const std::int64_t platformMidnight = platformDayStart(at(12)) + kDayMs;  // 2026-12-16 00:00 UTC+8 = 18:00 local

  using S = Step;
  // Where several rules apply, the expected reason shows which one wins. A manual action beats the
  // others until the window next opens or closes: a resume at 10:00 holds to 22:00, one at 23:05
  // holds to 08:00. The cap is named before the hours: at 08:00 on day 1 the window has closed
  // too, but the reason is "cap". Without windows a manual action has no end time.
  const Scenario scenarios[] = {
      {"all off: always lends", PlanSettings{},
       {{S::Decide, at(3)}, {S::Decide, at(15), 1'000'000'000}}},
      {"window across midnight", night,
       {{S::Decide, at(21, 59), 0, false, "hours", at(22)},
        {S::Decide, at(22), 0, true, "", at(8, 0, 1)},
        {S::Decide, at(23, 59), 0, true, "", at(8, 0, 1)},
        {S::Decide, at(0, 0, 1), 0, true, "", at(8, 0, 1)},
        {S::Decide, at(7, 59, 1), 0, true, "", at(8, 0, 1)},
        {S::Decide, at(8, 0, 1), 0, false, "hours", at(22, 0, 1)}}},
      {"two windows, one across midnight", twoWindows,
       {{S::Decide, at(11), 0, false, "hours", at(12)},
        {S::Decide, at(12, 30), 0, true, "", at(13)},
        {S::Decide, at(13), 0, false, "hours", at(23, 30)},
        {S::Decide, at(0, 15, 1), 0, true, "", at(0, 30, 1)},
        {S::Decide, at(0, 30, 1), 0, false, "hours", at(12, 0, 1)}}},
      {"the cap is reached mid-request and lifts on the platform's next day", cap,
       {{S::Decide, at(12), 999, true},
        {S::Decide, at(12, 1), 1003, false, "cap", platformMidnight},
        {S::Decide, platformMidnight, 0, true}}},
      {"quota guard: refusals within the span start a cool-down", guard,
       {{S::Refused, at(10)},
        {S::Refused, at(10, 3)},
        {S::Decide, at(10, 4), 0, true},
        {S::Refused, at(10, 6)},  // the first has left the span: two in five minutes
        {S::Decide, at(10, 6), 0, true},
        {S::Refused, at(10, 7)},  // three within five minutes
        {S::Decide, at(10, 7), 0, false, "quota", at(10, 37)},
        {S::Decide, at(10, 36), 0, false, "quota", at(10, 37)},
        {S::Decide, at(10, 37), 0, true},
        {S::Refused, at(10, 38)},  // the count began anew
        {S::Decide, at(10, 38), 0, true}}},
      {"manual pause inside a window wins until the window closes", night,
       {{S::ManualPause, at(23)},
        {S::Decide, at(23, 30), 0, false, "manual", at(8, 0, 1)},
        {S::Decide, at(8, 0, 1), 0, false, "hours", at(22, 0, 1)},
        {S::Decide, at(22, 0, 1), 0, true, "", at(8, 0, 2)}}},
      {"manual resume outside the hours wins until the next opening", night,
       {{S::ManualResume, at(10)},
        {S::Decide, at(10, 1), 0, true, "manual", at(22)},
        {S::Decide, at(22), 0, true, "", at(8, 0, 1)}}},
      {"manual resume after the cap lends on for that day", nightCap,
       {{S::Decide, at(23), 1000, false, "cap", platformMidnight + kDayMs},
        {S::ManualResume, at(23, 5)},
        {S::Decide, at(23, 6), 5000, true, "manual", at(8, 0, 1)},
        {S::Decide, at(8, 0, 1), 5000, false, "cap", platformMidnight + kDayMs}}},
      {"manual resume ends a cool-down; new refusals start another", guard,
       {{S::Refused, at(9)},
        {S::Refused, at(9)},
        {S::Refused, at(9)},
        {S::Decide, at(9, 1), 0, false, "quota", at(9, 30)},
        {S::ManualResume, at(9, 2)},
        {S::Decide, at(9, 2), 0, true, "manual"},
        {S::Refused, at(9, 3)},
        {S::Refused, at(9, 3)},
        {S::Refused, at(9, 4)},
        {S::Decide, at(9, 4), 0, false, "quota", at(9, 34)}}},
      {"manual pause without hours holds until the next manual action", PlanSettings{},
       {{S::ManualPause, at(9)},
        {S::Decide, at(9, 0, 5), 0, false, "manual"},
        {S::ManualResume, at(10, 0, 5)},
        {S::Decide, at(10, 1, 5), 0, true, "manual"}}},
  };
  for (const auto& sc : scenarios) {
    // A fresh plan for each scenario, so refusals and manual actions don't carry over into the
    // next.
    Plan plan(sc.settings, fixedZone());
    int i = 0;
    for (const auto& st : sc.steps) {
      ++i;
      switch (st.kind) {
        // continue belongs to the loop over the steps, so these three kinds skip the checks; only
        // Decide breaks out of the switch and reaches them.
        case Step::Refused: plan.refused(st.when); continue;
        case Step::ManualPause: plan.manual(false, st.when); continue;
        case Step::ManualResume: plan.manual(true, st.when); continue;
        case Step::Decide: break;
      }
      PlanDecision d = plan.decide(st.when, st.todayTokens);
      EXPECT_EQ(d.lend, st.lend) << sc.name << " step " << i << ": " << d.detail;
      EXPECT_EQ(d.reason, st.reason) << sc.name << " step " << i;
      if (st.until || !d.lend) {
        EXPECT_EQ(d.untilMs, st.until) << sc.name << " step " << i;
      }
      // The page shows a detail with this word as paused.
      EXPECT_EQ(d.detail.find("暂停") != std::string::npos, !d.lend) << sc.name << " step " << i << ": " << d.detail;
    }
  }
}

TEST(Plan, DetailsSayWhenLendingResumes) {
  PlanSettings s;
  s.windows = {win("22:00-08:00")};
  s.dailyTokens = 10;
  // A single refusal is enough here: at 23:10 it starts 45 minutes of cooling down, hence the
  // 23:55 in the last text.
  s.quotaRefusals = 1;
  s.cooldownMinutes = 45;
  Plan p(s, fixedZone());
  EXPECT_EQ(p.decide(at(9), 0).detail, "已暂停：不在出租时段，22:00 恢复");
  // The time in the text is local: the platform's day ends at 18:00 in this zone.
  EXPECT_EQ(p.decide(at(23), 12).detail, "已暂停：今日已出租 12 tokens，达到每日上限，18:00 恢复");
  p.refused(at(23, 10));
  // The token count is back to 0, so the cap does not hide the cool-down.
  EXPECT_EQ(p.decide(at(23, 11), 0).detail, "已暂停：服务商多次拒绝（额度或限流），冷却到 23:55 恢复");
}

TEST(Plan, WindowTextsAndTheSettingsFile) {
  struct Case {
    const char* text;
    bool ok;
    const char* back;
  };
  // Accepted texts come back in one form: 8:00 gains its leading zero and 24:00 becomes 00:00. A
  // window whose two ends are the same minute of the day is refused, which covers 00:00-24:00 as
  // well as 09:00-09:00.
  const Case cases[] = {
      {"22:00-08:00", true, "22:00-08:00"}, {"08:30-17:45", true, "08:30-17:45"}, {"18:00-24:00", true, "18:00-00:00"},
      {"8:00-9:00", true, "08:00-09:00"},   {"09:00-09:00", false, ""}, {"00:00-24:00", false, ""},           {"25:00-01:00", false, ""},
      {"09:60-10:00", false, ""},           {"09:00-10:00x", false, ""},          {"", false, ""},
      {"09:00", false, ""},
  };
  for (const auto& c : cases) {
    LendWindow w;
    EXPECT_EQ(parseWindow(c.text, w), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(windowText(w), c.back) << c.text;
    }
  }

  char tmpl[] = "/tmp/orvane-plan-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/plan.json";
  // A file that does not exist is not an error; it yields the default settings.
  auto none = loadPlan(path);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, PlanSettings{});
  PlanSettings s;
  s.windows = {win("22:00-08:00"), win("12:00-13:00")};
  s.dailyTokens = 2000000;
  s.quotaRefusals = 3;
  s.quotaMinutes = 10;
  s.cooldownMinutes = 60;
  s.keepDays = 30;
  ASSERT_TRUE(savePlan(path, s));
  // Only the owner may read and write the saved file.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto back = loadPlan(path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);

  // Each text breaks one rule, and the message must contain the fragment beside it, so that the
  // user learns which setting to mend. The lowest values allowed are 1 for the guard's minutes and
  // 0 for keep_days.
  const std::pair<const char*, const char*> bad[] = {
      {"[]", "not a JSON object"},
      {R"({"hours":"22:00-08:00"})", "\"hours\" is not a list"},
      {R"({"hours":["22-08"]})", "not HH:MM-HH:MM"},
      {R"({"daily_tokens":-1})", "daily_tokens"},
      {R"({"quota_guard":{"minutes":0}})", "\"minutes\" must be from 1"},
      {R"({"keep_days":-1})", "\"keep_days\" must be from 0"},
  };
  for (const auto& [text, why] : bad) {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // loadPlan reads it; opening it also cuts off the previous text.
    std::ofstream(path) << text;
    auto r = loadPlan(path);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find(why), std::string::npos) << r.error();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane::ledger
