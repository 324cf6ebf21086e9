// The lending plan as the controller applies it, over a fake clock: the
// relay steps back and comes back by itself, and the user's own pause or
// resume holds until the next window boundary.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>

#include "controller_fixture.h"
#include "ledger/day.h"
#include "ledger/ledger.h"
#include "ledger/plan_file.h"
#include "ledger/store.h"

namespace orvane::app {
namespace {

using testing::eventually;

constexpr std::int64_t kMin = 60000, kHour = 60 * kMin;
// 2026-12-15 00:00 UTC; the machine's zone is UTC in these tests.
constexpr std::int64_t kDay0 = 1797292800000;

class LendingPlan : public testing::ControllerTest {
 protected:
  // `plan` is saved before start-up; the clock starts at `startMs`.
  void start(const ledger::PlanSettings& plan, std::int64_t startMs) {
    clock_ = startMs;
    std::filesystem::create_directories(dir());
    ASSERT_TRUE(ledger::savePlan(dir() + "/" + ledger::kPlanFileName, plan));
    complete(url());
    AppOptions o = options();
    o.nowMs = [this] { return clock_.load(); };
    o.zone = [](std::int64_t) { return 0; };
    o.planTick = std::chrono::hours(1);  // evaluated by the test
    o.ledger.commitEvery = std::chrono::milliseconds(20);
    o.ledger.queueCapacity = queueCapacity_;
    app_ = std::make_unique<App>(o);
    app_->startup(&shell_);
  }
  std::string dir() const { return home_.dir() + "/.tandemix"; }
  void at(std::int64_t ms) {
    clock_ = ms;
    app().EvaluatePlan();
  }
  // Either the agent comes online, or the relay shows a paused status
  // whose detail holds `part`.
  void expect(bool lending, const std::string& part, const std::string& where) {
    SCOPED_TRACE(where);
    if (lending) {
      EXPECT_TRUE(online());
      EXPECT_FALSE(app().IsPaused());
      return;
    }
    auto s = app().GetStatus();
    EXPECT_FALSE(s.Online);
    EXPECT_NE(s.Detail.find("暂停"), std::string::npos) << s.Detail;
    EXPECT_NE(s.Detail.find(part), std::string::npos) << s.Detail;
    EXPECT_TRUE(app().IsPaused());
    EXPECT_TRUE(eventually([&] { return !tunnelOpen(); }));
  }
  std::vector<ledger::Event> ledgerEvents() {
    EXPECT_TRUE(app().OpenLedger() && app().OpenLedger()->sync());
    auto store = ledger::Store::openExisting(dir() + "/" + ledger::kFileName);
    if (!store) return {};
    auto ev = (*store)->events(0, INT64_MAX);
    return ev ? *ev : std::vector<ledger::Event>{};
  }

  std::atomic<std::int64_t> clock_{0};
  std::size_t queueCapacity_ = 4096;
};

struct Step {
  std::int64_t atMs;
  const char* action;  // "tick", "pause", "resume"
  bool lending;
  const char* part;  // in the paused status's detail
};

TEST_F(LendingPlan, WindowsAndManualActions) {
  ledger::PlanSettings plan;
  plan.windows = {{8 * 60, 22 * 60}};
  start(plan, kDay0 + 10 * kHour);
  const Step steps[] = {
      {kDay0 + 10 * kHour, "tick", true, ""},
      // The window closes: paused, saying when it opens again.
      {kDay0 + 22 * kHour + 30 * kMin, "tick", false, "08:00"},
      {kDay0 + 23 * kHour, "tick", false, "不在出租时段"},
      // It opens: lending again by itself.
      {kDay0 + 32 * kHour + kMin, "tick", true, ""},
      // A manual resume in a closed window holds until the next boundary,
      // that window's opening, and lending simply goes on after it.
      {kDay0 + 46 * kHour + 30 * kMin, "tick", false, "08:00"},
      {kDay0 + 47 * kHour, "resume", true, ""},
      {kDay0 + 50 * kHour, "tick", true, ""},
      {kDay0 + 56 * kHour + kMin, "tick", true, ""},
      // A manual pause inside a window holds until it closes; then the
      // hours rule and the next opening resumes.
      {kDay0 + 57 * kHour, "pause", false, "已暂停出租"},
      {kDay0 + 60 * kHour, "tick", false, "已暂停出租"},
      {kDay0 + 70 * kHour + kMin, "tick", false, "不在出租时段"},
      {kDay0 + 80 * kHour + kMin, "tick", true, ""},
  };
  for (const Step& s : steps) {
    std::string where = std::string(s.action) + " at +" + std::to_string((s.atMs - kDay0) / kMin) + " min";
    clock_ = s.atMs;
    if (std::string(s.action) == "pause") {
      ASSERT_TRUE(app().Pause()) << where;
    } else if (std::string(s.action) == "resume") {
      ASSERT_TRUE(app().Resume()) << where;
    }
    app().EvaluatePlan();
    expect(s.lending, s.part, where);
  }
  // Every automatic pause and resume is in the ledger, the manual ones not.
  std::vector<std::string> kinds;
  for (const auto& e : ledgerEvents()) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"paused", "resumed", "paused", "paused", "resumed"}));
  // Each of them, and only they, brought a desktop notice.
  std::vector<std::string> told;
  for (const auto& n : shell_.notices()) told.push_back(n.title == "Orvane 已暂停出租" ? "paused" : "resumed");
  EXPECT_EQ(told, kinds);
  EXPECT_TRUE(shell_.waitStatusEvent("不在出租时段"));
}

TEST_F(LendingPlan, DailyCapHoldsUntilThePlatformsNextDay) {
  ledger::PlanSettings plan;
  plan.dailyTokens = 1000;
  // 10:00 UTC is 18:00 on the platform's day, which ends at 16:00 UTC.
  start(plan, kDay0 + 10 * kHour);
  ASSERT_TRUE(online());
  {
    auto store = ledger::Store::open(dir() + "/" + ledger::kFileName);
    ASSERT_TRUE(store);
    ledger::Record r;
    r.startedMs = kDay0 + 9 * kHour;
    r.path = "/v1/chat/completions";
    r.status = 200;
    r.ending = "end";
    r.promptTokens = 400;
    r.completionTokens = 300;
    ASSERT_TRUE(store->store->append({r}, {}));
    at(kDay0 + 10 * kHour);
    expect(true, "", "below the cap");
    r.startedMs = kDay0 + 10 * kHour;
    ASSERT_TRUE(store->store->append({r}, {}));
  }
  at(kDay0 + 10 * kHour + kMin);
  expect(false, "16:00", "cap reached");
  at(kDay0 + 15 * kHour + 59 * kMin);
  expect(false, "上限", "still the same platform day");
  at(kDay0 + 16 * kHour + kMin);
  expect(true, "", "the platform's next day");
}

TEST_F(LendingPlan, QuotaGuardCountsWithinItsSpanAndCoolsDown) {
  ledger::PlanSettings plan;
  plan.quotaRefusals = 3;
  plan.quotaMinutes = 5;
  plan.cooldownMinutes = 30;
  const std::int64_t t0 = kDay0 + 14 * kHour;
  start(plan, t0);
  ASSERT_TRUE(online());
  // Three refusals, but never three within five minutes.
  for (std::int64_t m : {0, 4, 8, 12}) {
    app().NoteRefusal(t0 + m * kMin);
    at(t0 + m * kMin);
  }
  expect(true, "", "spread out");
  EXPECT_TRUE(shell_.notices().empty());
  for (std::int64_t m : {20, 21, 22}) app().NoteRefusal(t0 + m * kMin);
  at(t0 + 22 * kMin);
  expect(false, "14:52", "three within five minutes");
  ASSERT_EQ(shell_.notices().size(), 1u);
  EXPECT_NE(shell_.notices()[0].body.find("14:52"), std::string::npos);
  at(t0 + 51 * kMin);
  expect(false, "额度", "cooling down");
  at(t0 + 52 * kMin);
  expect(true, "", "cooled down");
  // The resume is told as well, once.
  ASSERT_EQ(shell_.notices().size(), 2u);
  EXPECT_EQ(shell_.notices()[0].title, "Orvane 已暂停出租");
  EXPECT_EQ(shell_.notices()[1].title, "Orvane 已恢复出租");
}

TEST_F(LendingPlan, SavingThePlanTakesEffectAtOnce) {
  start({}, kDay0 + 10 * kHour);
  ASSERT_TRUE(online());
  ASSERT_TRUE(app().SavePlan(R"({"hours":["12:00-13:00"]})"));
  expect(false, "12:00", "saved outside the new window");
  EXPECT_EQ(std::filesystem::status(dir() + "/" + ledger::kPlanFileName).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(app().SavePlan(R"({"hours":[]})"));
  expect(true, "", "any hour again");
}

// Records the ledger cannot keep (its file locked, its queue full) are said
// in the status, which stays online: relaying goes on.
TEST_F(LendingPlan, DroppedRecordsAreSaidInTheStatus) {
  queueCapacity_ = 1;
  start({}, kDay0 + 10 * kHour);
  ASSERT_TRUE(online());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir() + "/" + ledger::kFileName).c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // One record in the writer's hands, one queued, the rest dropped.
  auto observer = app().OpenLedger()->observer();
  for (int i = 0; i < 3; ++i) observer->begin("POST", "/v1/chat/completions", "{}").reset();
  EXPECT_TRUE(eventually([&] { return app().OpenLedger()->counters().dropped.load() > 0; }));

  at(kDay0 + 10 * kHour + kMin);
  EXPECT_TRUE(shell_.waitStatusEvent("未能记入"));
  auto s = app().GetStatus();
  EXPECT_TRUE(s.Online);
  EXPECT_NE(s.Detail.find("未能记入"), std::string::npos) << s.Detail;
  EXPECT_EQ(s.Detail.find("暂停"), std::string::npos) << s.Detail;
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
}

}  // namespace
}  // namespace orvane::app
