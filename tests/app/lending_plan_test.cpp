// The lending plan as the controller (the window and the browser dashboard)
// applies it, over a fake clock: the relay steps back and comes back by
// itself, the seller's pause holds until a resume, a resume hands control
// back to the plan, and the plan the terminal edits is the one the page sees.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "controller_fixture.h"
#include "ledger/day.h"
#include "ledger/ledger.h"
#include "ledger/store.h"
#include "lending/plan_file.h"

namespace orvane::app {
namespace {

using testing::eventually;
using Json = nlohmann::json;

constexpr std::int64_t kMin = 60000, kHour = 60 * kMin;
// 2026-12-15 00:00 UTC; the machine's zone is UTC in these tests.
constexpr std::int64_t kDay0 = 1797292800000;

class LendingPlan : public testing::ControllerTest {
 protected:
  // `plan` is saved before start-up; the clock starts at `startMs`.
  void start(const lending::PlanSettings& plan, std::int64_t startMs, bool keepLedger = true) {
    clock_ = startMs;
    std::filesystem::create_directories(dir());
    ASSERT_TRUE(lending::savePlan(dir() + "/" + lending::kPlanFileName, plan));
    complete(url());
    AppOptions o = options();
    o.nowMs = [this] { return clock_.load(); };
    o.machineZone = lending::Zone::fixed(0, "UTC");
    o.planLook = std::chrono::hours(1);  // looked at when the test says
    o.keepLedger = keepLedger;
    o.ledger.commitEvery = std::chrono::milliseconds(20);
    o.ledger.queueCapacity = queueCapacity_;
    o.ledger.wallClock = [this] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(clock_.load()));
    };
    o.ledger.tap.wallClock = o.ledger.wallClock;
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
    // An answer's count reaches the runner a moment after its last frame.
    EXPECT_TRUE(eventually([&] {
      auto s = app().GetStatus();
      return !s.Online && s.Detail.find("暂停") != std::string::npos && s.Detail.find(part) != std::string::npos;
    })) << app().GetStatus().Detail;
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
  // A chat answer with the provider's usage report.
  std::string chat(const std::string& id, int prompt, int completion) {
    Json frame = {{"t", "req"}, {"id", id}, {"method", "POST"}, {"path", "/api/paas/v4/sim/chat"},
                  {"query", "prompt=" + std::to_string(prompt) + "&completion=" + std::to_string(completion)},
                  {"body_b64", base64::encode(R"({"model":"glm-4.6"})")}};
    auto r = orvane::testing::httpPost(url() + "/_sim/tunnel/request",
                                       Json{{"frame", frame}, {"timeout_ms", orvane::testing::scaledMs(30000)}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    auto frames = Json::parse(r.body)["frames"];
    return frames.empty() ? "" : frames.back()["frame"].value("t", "");
  }
  lending::LendingView plan() { return app().GetPlan(); }
  // The page's edit of the hours and, when given, the daily cap.
  static lending::PlanEdit setHours(std::vector<lending::LendWindow> windows,
                                    std::optional<std::int64_t> daily = std::nullopt) {
    return [=](lending::PlanSettings s) -> Result<lending::PlanSettings> {
      s.windows = windows;
      if (daily) s.dailyTokens = *daily;
      return s;
    };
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

TEST_F(LendingPlan, TheSellersPauseHoldsAndAResumeHandsBackToThePlan) {
  lending::PlanSettings p;
  p.windows = {{8 * 60, 22 * 60}};
  start(p, kDay0 + 10 * kHour);
  const Step steps[] = {
      {kDay0 + 10 * kHour, "tick", true, ""},
      // The window closes: paused, saying when it opens again, in the plan's zone.
      {kDay0 + 22 * kHour + 30 * kMin, "tick", false, "明天 08:00 UTC 恢复"},
      {kDay0 + 23 * kHour, "tick", false, "不在出租时段"},
      // It opens: lending again by itself.
      {kDay0 + 32 * kHour + kMin, "tick", true, ""},
      {kDay0 + 46 * kHour + 30 * kMin, "tick", false, "08:00"},
      // A resume in a closed window hands control back to the plan: still
      // not lending, and the status says why and when.
      {kDay0 + 47 * kHour, "resume", false, "不在出租时段，明天 08:00 UTC 恢复"},
      {kDay0 + 56 * kHour + kMin, "tick", true, ""},
      // The seller's pause holds across every window edge until a resume.
      {kDay0 + 57 * kHour, "pause", false, "已暂停出租"},
      {kDay0 + 70 * kHour + kMin, "tick", false, "已暂停出租"},
      {kDay0 + 80 * kHour + kMin, "tick", false, "已暂停出租"},
      {kDay0 + 81 * kHour, "resume", true, ""},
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
  // Every automatic pause and resume is in the ledger, the seller's own not.
  std::vector<std::string> kinds;
  for (const auto& e : ledgerEvents()) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"paused", "resumed", "paused", "resumed"}));
  // Each of them, and only they, brought a desktop notice of its kind.
  std::vector<std::string> told;
  for (const auto& n : shell_.notices()) {
    told.push_back(n.kind == DesktopNotice::Kind::Pause ? "paused" : n.kind == DesktopNotice::Kind::Resume ? "resumed" : "other");
  }
  EXPECT_EQ(told, kinds);
  EXPECT_TRUE(shell_.waitDetail("不在出租时段"));
}

// Today's count starts from the ledger and goes on with each answer: the
// answer that crosses the cap pauses the relay until the platform's next day.
TEST_F(LendingPlan, DailyCapHoldsUntilThePlatformsNextDay) {
  {
    std::filesystem::create_directories(dir());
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
  }
  lending::PlanSettings p;
  p.dailyTokens = 1000;
  // 10:00 UTC is 18:00 on the platform's day, which ends at 16:00 UTC.
  start(p, kDay0 + 10 * kHour);
  ASSERT_TRUE(online());
  EXPECT_EQ(plan().count.tokens, 700);
  EXPECT_TRUE(plan().countWholeDay);
  EXPECT_EQ(chat("over", 200, 200), "end");
  expect(false, "16:00 UTC", "cap reached");
  EXPECT_NE(app().GetStatus().Detail.find("1,100 tokens"), std::string::npos) << app().GetStatus().Detail;
  at(kDay0 + 15 * kHour + 59 * kMin);
  expect(false, "上限", "still the same platform day");
  at(kDay0 + 16 * kHour + kMin);
  expect(true, "", "the platform's next day");
}

TEST_F(LendingPlan, TheCapHoldsWithoutALedger) {
  lending::PlanSettings p;
  p.dailyTokens = 50;
  p.keepDays = 0;
  start(p, kDay0 + 10 * kHour);
  ASSERT_TRUE(online());
  EXPECT_EQ(app().OpenLedger(), nullptr);
  EXPECT_FALSE(plan().countWholeDay) << "counted since start-up";
  EXPECT_EQ(chat("a", 20, 20), "end");
  EXPECT_EQ(chat("b", 20, 20), "end");
  expect(false, "上限", "no ledger");
}

// The reported fault: after one manual pause or resume, a quota pause never
// lifted. It ends on time now, whatever came before it.
TEST_F(LendingPlan, AQuotaPauseAfterAManualResumeLiftsOnTime) {
  lending::PlanSettings p;
  p.quotaRefusals = 3;
  p.quotaMinutes = 5;
  p.cooldownMinutes = 30;
  const std::int64_t t0 = kDay0 + 14 * kHour;
  start(p, t0);
  ASSERT_TRUE(online());
  ASSERT_TRUE(app().Pause());
  ASSERT_TRUE(app().Resume());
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
  EXPECT_EQ(shell_.notices()[0].kind, DesktopNotice::Kind::Pause);
  EXPECT_EQ(shell_.notices()[0].title, "Orvane 已暂停出租");
  EXPECT_EQ(shell_.notices()[1].kind, DesktopNotice::Kind::Resume);
  EXPECT_EQ(shell_.notices()[1].title, "Orvane 已恢复出租");
}

// The page and the terminal edit one file: what the terminal saved is what
// the page shows, and a save from the page's older copy is refused rather
// than writing it back.
TEST_F(LendingPlan, ThePageAndTheTerminalShareOnePlan) {
  start({}, kDay0 + 10 * kHour);
  ASSERT_TRUE(online());
  auto first = plan();
  ASSERT_TRUE(app().SavePlan(first.planVersion, setHours({{12 * 60, 13 * 60}})));
  expect(false, "12:00 UTC", "saved outside the new window");
  EXPECT_EQ(std::filesystem::status(dir() + "/" + lending::kPlanFileName).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto seen = plan();
  // The terminal sets a cap meanwhile.
  ASSERT_TRUE(lending::editPlanFile(dir() + "/" + lending::kPlanFileName, std::nullopt,
                                    [](lending::PlanSettings s) -> Result<lending::PlanSettings> {
                                      s.dailyTokens = 5'000'000;
                                      return s;
                                    }));
  app().EvaluatePlan();
  EXPECT_EQ(plan().plan.dailyTokens, 5'000'000);
  auto stale = app().SavePlan(seen.planVersion, setHours({}, 0));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), lending::kStalePlan);
  EXPECT_EQ(lending::loadPlan(dir() + "/" + lending::kPlanFileName)->dailyTokens, 5'000'000);
  // Saved again from what the page now shows, it lands.
  ASSERT_TRUE(app().SavePlan(plan().planVersion, setHours({})));
  expect(true, "", "any hour again");
  EXPECT_EQ(plan().plan.dailyTokens, 5'000'000);
  // Without a version the edit goes over whatever the file holds.
  ASSERT_TRUE(app().SavePlan(std::nullopt, setHours({{13 * 60, 14 * 60}})));
  EXPECT_EQ(plan().plan.windows, (std::vector<lending::LendWindow>{{13 * 60, 14 * 60}}));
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
  EXPECT_TRUE(shell_.waitDetail("未能记入"));
  auto s = app().GetStatus();
  EXPECT_TRUE(s.Online);
  EXPECT_NE(s.Detail.find("未能记入"), std::string::npos) << s.Detail;
  EXPECT_EQ(s.Detail.find("暂停"), std::string::npos) << s.Detail;
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
}

}  // namespace
}  // namespace orvane::app
