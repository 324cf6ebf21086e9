// The lending runner against the loopback simulator, on a clock the test
// sets: the cap holds as the answer that crosses it ends (with a ledger or
// without one, and when every answer is cut short), answers already
// streaming finish, a quota pause lifts on time after the seller's own
// resume, and a plan edited elsewhere is applied.
#include "lending/runner.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/base64.h"
#include "ledger/store.h"
#include "lending/plan_file.h"
#include "sim_agent.h"
#include "wait_scale.h"

namespace orvane::lending {
namespace {

using namespace std::chrono_literals;
using orvane::testing::eventually;
using orvane::testing::Json;

constexpr std::int64_t kMin = 60000;
constexpr std::int64_t kNoon = 1797249600000;  // 2026-12-14 12:00 UTC, 20:00 on the platform's day

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-runner-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    runner_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string planPath() const { return dir_ + "/plan.json"; }

  // `ledgerPath`: empty for none.
  void start(const PlanSettings& plan, std::string ledgerPath) {
    ASSERT_TRUE(savePlan(planPath(), plan));
    RunnerOptions o;
    o.agent = orvane::testing::fastOptions(sim_.providerUrl());
    o.now = [this] { return clock_.load(); };
    o.machineZone = Zone::fixed(0, "UTC");
    o.look = 50ms;
    o.planPath = planPath();
    o.ledgerPath = std::move(ledgerPath);
    o.ledger.commitEvery = 20ms;
    o.ledger.wallClock = [this] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(clock_.load()));
    };
    o.ledger.tap.wallClock = o.ledger.wallClock;
    RunnerHooks h;
    h.config = [this](bool) { return std::optional(agent::Config{sim_.platformUrl(), "agent-token-demo", "sk-test"}); };
    h.status = [this](const agent::Status& s) {
      std::lock_guard<std::mutex> lock(mu_);
      shown_.push_back(s);
      cv_.notify_all();
    };
    runner_ = std::make_unique<Runner>(std::move(o), std::move(h));
    runner_->start();
  }

  bool online() {
    return eventually([&] { return runner_->status().Online; });
  }
  // The runner shows a paused status whose detail holds `part`, and the
  // tunnel is gone.
  ::testing::AssertionResult pausedWith(const std::string& part) {
    if (!eventually([&] {
          auto s = runner_->status();
          return !s.Online && s.Detail.find(part) != std::string::npos;
        }))
      return ::testing::AssertionFailure() << "shown: " << runner_->status().Detail;
    if (!eventually([&] { return !tunnelOpen(); })) return ::testing::AssertionFailure() << "the tunnel stays open";
    return ::testing::AssertionSuccess();
  }
  bool tunnelOpen() {
    auto r = orvane::testing::httpGet(sim_.platformUrl() + "/_sim/tunnel/state");
    return r.status == 200 && Json::parse(r.body)["open"] == true;
  }
  Json frame(const std::string& id, const std::string& path, const std::string& query) {
    return {{"t", "req"}, {"id", id}, {"method", "POST"}, {"path", path}, {"query", query},
            {"body_b64", base64::encode(R"({"model":"glm-4.6"})")}};
  }
  // Pushes a request and waits for its final frame; gives every frame of it.
  Json request(const std::string& id, const std::string& path, const std::string& query = "") {
    auto r = orvane::testing::httpPost(
        sim_.platformUrl() + "/_sim/tunnel/request",
        Json{{"frame", frame(id, path, query)}, {"timeout_ms", orvane::testing::scaledMs(30000)}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? Json::parse(r.body)["frames"] : Json::array();
  }
  void push(const Json& f) {
    auto r = orvane::testing::httpPost(sim_.platformUrl() + "/_sim/tunnel/push", Json{{"frame", f}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  Json received(const std::string& query) {
    auto r = orvane::testing::httpGet(sim_.platformUrl() + "/_sim/tunnel/received?" + query);
    return r.status == 200 ? Json::parse(r.body)["frames"] : Json::array();
  }
  // The last frame's kind ("err:" and its code for an error); the
  // simulator gives each frame with its record.
  static std::string last(const Json& frames) {
    if (frames.empty()) return "";
    const Json& f = frames.back()["frame"];
    return f.value("t", "") == "err" ? "err:" + f.value("code", "") : f.value("t", "");
  }

  std::string dir_;
  orvane::testing::SimProcess sim_;
  std::atomic<std::int64_t> clock_{kNoon};
  std::unique_ptr<Runner> runner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<agent::Status> shown_;
};

// The cap is counted by the runner itself, so it holds however the ledger
// fares: none kept, one that cannot be opened, and one that works.
TEST_F(RunnerTest, TheCapHoldsWithOrWithoutALedger) {
  struct Case {
    const char* name;
    std::string ledger;
  };
  const Case cases[] = {
      {"no ledger", ""},
      {"a ledger that cannot be opened", "/dev/null/ledger.db"},
      {"a ledger", "ledger.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanSettings plan;
    plan.dailyTokens = 50;
    start(plan, c.ledger.empty() || c.ledger[0] == '/' ? c.ledger : dir_ + "/" + c.ledger);
    ASSERT_TRUE(online());
    const std::string id = std::to_string(&c - cases);
    EXPECT_EQ(last(request("below" + id, "/api/paas/v4/sim/chat", "prompt=10&completion=20")), "end");
    EXPECT_TRUE(runner_->status().Online);
    EXPECT_EQ(last(request("crossing" + id, "/api/paas/v4/sim/chat", "prompt=10&completion=20")), "end");
    EXPECT_TRUE(pausedWith("今日已出租 60 tokens"));
    EXPECT_NE(runner_->status().Detail.find("达到每日上限"), std::string::npos);
    LendingView v = runner_->view();
    EXPECT_EQ(v.count.tokens, 60);
    EXPECT_EQ(v.decision.reason, Reason::Cap);
    EXPECT_EQ(v.ledgerOpen, c.ledger == "ledger.db");
    runner_.reset();
    std::filesystem::remove(planPath());
  }
}

// The answer that crosses the cap ends a stream of others: new requests are
// turned away at once, the one already streaming finishes, then the tunnel
// closes.
TEST_F(RunnerTest, AnswersAlreadyStreamingFinish) {
  PlanSettings plan;
  plan.dailyTokens = 50;
  start(plan, "");
  ASSERT_TRUE(online());
  push(frame("long", "/api/paas/v4/sim/sse", "n=40&gap_ms=50"));
  ASSERT_TRUE(eventually([&] { return !received("t=chunk&id=long").empty(); }));
  EXPECT_EQ(last(request("crossing", "/api/paas/v4/sim/chat", "prompt=30&completion=30")), "end");
  ASSERT_TRUE(eventually([&] { return runner_->status().Detail.find("上限") != std::string::npos; }));
  EXPECT_EQ(last(request("turned-away", "/api/paas/v4/sim/chat", "prompt=1&completion=1")), "err:aborted");
  EXPECT_TRUE(eventually([&] { return !received("t=end&id=long").empty(); }, 60s));
  EXPECT_TRUE(received("t=err&id=long").empty());
  EXPECT_TRUE(pausedWith("上限"));
  // No English "agent stopped" line before or after the pause.
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& s : shown_) EXPECT_EQ(s.Detail.find("agent stopped"), std::string::npos) << s.Detail;
}

// Lending again while the last answers stream (the plan edited back): the
// same agent goes on, and what it says from then on is shown again.
TEST_F(RunnerTest, LendingAgainDuringAWindDownShowsTheAgentAgain) {
  PlanSettings plan;
  plan.dailyTokens = 50;
  start(plan, "");
  ASSERT_TRUE(online());
  push(frame("long", "/api/paas/v4/sim/sse", "n=200&gap_ms=50"));
  ASSERT_TRUE(eventually([&] { return !received("t=chunk&id=long").empty(); }));
  EXPECT_EQ(last(request("crossing", "/api/paas/v4/sim/chat", "prompt=30&completion=30")), "end");
  ASSERT_TRUE(eventually([&] { return runner_->view().decision.reason == Reason::Cap; }));
  ASSERT_TRUE(runner_->editPlan(std::nullopt, [](PlanSettings s) -> Result<PlanSettings> {
    s.dailyTokens = 0;
    return s;
  }));
  ASSERT_TRUE(runner_->view().decision.lend);
  std::size_t before;
  {
    std::lock_guard<std::mutex> lock(mu_);
    before = shown_.size();
  }
  auto r = orvane::testing::httpPost(sim_.platformUrl() + "/_sim/tunnel/close", R"({"abort":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::unique_lock<std::mutex> lock(mu_);
  EXPECT_TRUE(cv_.wait_for(lock, orvane::testing::scaledLimit(std::chrono::seconds(30)), [&] {
    for (std::size_t i = before; i < shown_.size(); ++i) {
      if (!shown_[i].Online && shown_[i].Detail.find("暂停") == std::string::npos) return true;
    }
    return false;
  })) << "the agent's own status after the tunnel dropped was not shown";
}

// A buyer who cuts every stream short before the usage report is counted
// by the bytes that passed, marked as an estimate.
TEST_F(RunnerTest, CutStreamsCountByTheirBytes) {
  PlanSettings plan;
  plan.dailyTokens = 200;
  start(plan, dir_ + "/ledger.db");
  ASSERT_TRUE(online());
  for (int i = 0; i < 20 && runner_->status().Online; ++i) {
    const std::string id = "cut" + std::to_string(i);
    push(frame(id, "/api/paas/v4/sim/sse", "n=100000&gap_ms=5"));
    ASSERT_TRUE(eventually([&] { return received("t=chunk&id=" + id).size() >= 3 || !runner_->status().Online; }));
    // Cut it even when the cap was reached meanwhile: a pause lets answers
    // in flight finish, and this one would stream for minutes.
    push(Json{{"t", "err"}, {"id", id}});
    if (!runner_->status().Online) break;
    ASSERT_TRUE(eventually([&] { return runner_->view().count.unreported > i || !runner_->status().Online; }));
  }
  EXPECT_TRUE(pausedWith("含估算"));
  LendingView v = runner_->view();
  EXPECT_GE(v.count.tokens, 200);
  EXPECT_EQ(v.count.estimated, v.count.tokens);
  EXPECT_GE(v.count.unreported, 1);
  // The ledger keeps what each was counted as, marked as an estimate.
  ASSERT_TRUE(runner_->ledger() && runner_->ledger()->sync());
  auto store = ledger::Store::openExisting(dir_ + "/ledger.db");
  ASSERT_TRUE(store);
  auto totals = (*store)->totals(0, INT64_MAX);
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->estimatedTokens, v.count.estimated);
  EXPECT_EQ(totals->promptTokens + totals->completionTokens, 0);
}

// The seller's pause holds whatever the plan says; a resume hands control
// back; a quota cool-down that starts after it ends on time.
TEST_F(RunnerTest, QuotaPauseAfterAManualResumeLiftsOnTime) {
  PlanSettings plan;
  plan.quotaRefusals = 2;
  plan.quotaMinutes = 5;
  plan.cooldownMinutes = 30;
  start(plan, "");
  ASSERT_TRUE(online());
  ASSERT_TRUE(runner_->pause());
  EXPECT_TRUE(pausedWith("已暂停出租"));
  clock_ += 60 * kMin;
  runner_->evaluate();
  EXPECT_TRUE(pausedWith("已暂停出租")) << "a manual pause holds";
  ASSERT_TRUE(runner_->restart());
  ASSERT_TRUE(online());
  for (const char* id : {"q1", "q2"}) {
    auto frames = request(id, "/api/paas/v4/sim/quota");
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0]["frame"].value("status", 0), 429);
  }
  EXPECT_TRUE(pausedWith("冷却到 13:30 UTC"));
  clock_ += 29 * kMin;
  runner_->evaluate();
  EXPECT_TRUE(pausedWith("冷却到"));
  clock_ += 2 * kMin;
  runner_->evaluate();
  EXPECT_TRUE(online()) << runner_->status().Detail;
}

// The run's figures are the runner's own: every request of every agent it
// started, and the moment the pause began, whoever looks and whenever.
TEST_F(RunnerTest, TheRunCountsAcrossPausesAndKnowsWhenThePauseBegan) {
  PlanSettings plan;
  plan.windows = {{11 * 60, 14 * 60}};  // 11:00-14:00 UTC; it is 12:00
  start(plan, "");
  const std::int64_t started = clock_.load();
  ASSERT_TRUE(online());
  for (const char* id : {"a", "b"}) EXPECT_EQ(last(request(id, "/api/paas/v4/sim/chat", "prompt=1&completion=1")), "end");
  EXPECT_EQ(runner_->figures().handled, 2u);
  EXPECT_FALSE(runner_->figures().pausedAtMs);

  clock_ += 5 * kMin;
  const std::int64_t pausedAt = clock_.load();
  ASSERT_TRUE(runner_->pause());
  EXPECT_TRUE(pausedWith("已暂停出租"));
  clock_ += 30 * kMin;
  runner_->evaluate();
  RunFigures paused = runner_->figures();
  EXPECT_EQ(paused.handled, 2u) << "a stopped agent's requests stay in the run";
  EXPECT_EQ(paused.pausedAtMs, std::optional<std::int64_t>(pausedAt)) << "the pause began when it began, not now";
  EXPECT_EQ(paused.startedMs, started);

  // Resumed into closed hours: still the same pause.
  clock_ += 2 * 60 * kMin;
  ASSERT_TRUE(runner_->restart());
  EXPECT_TRUE(pausedWith("不在出租时段"));
  EXPECT_EQ(runner_->figures().pausedAtMs, std::optional<std::int64_t>(pausedAt));
  clock_ += 22 * 60 * kMin;  // 12:35 UTC the next day
  runner_->evaluate();
  ASSERT_TRUE(online());
  EXPECT_FALSE(runner_->figures().pausedAtMs);
  EXPECT_EQ(last(request("c", "/api/paas/v4/sim/chat", "prompt=1&completion=1")), "end");
  EXPECT_EQ(runner_->figures().handled, 3u);
  EXPECT_EQ(runner_->figures().startedMs, started);
}

// A resume into closed hours does not lend: the status says why and when.
TEST_F(RunnerTest, AResumeHandsControlBackToThePlan) {
  PlanSettings plan;
  plan.windows = {{13 * 60, 14 * 60}};  // 13:00-14:00 UTC; it is 12:00
  start(plan, "");
  EXPECT_TRUE(pausedWith("不在出租时段，13:00 UTC 恢复"));
  ASSERT_TRUE(runner_->restart());
  runner_->evaluate();
  EXPECT_TRUE(pausedWith("13:00 UTC 恢复"));
  EXPECT_EQ(runner_->view().decision.reason, Reason::Hours);
  clock_ += 61 * kMin;
  runner_->evaluate();
  EXPECT_TRUE(online());
}

// Another program edits the plan file (the terminal's `plan`, another
// dashboard): the runner applies it within a look. A file that does not
// read stops lending and says why; fixed, lending goes on.
TEST_F(RunnerTest, APlanEditedElsewhereIsApplied) {
  start({}, "");
  ASSERT_TRUE(online());
  auto saved = editPlanFile(planPath(), std::nullopt, [](PlanSettings s) -> Result<PlanSettings> {
    s.windows = {{1 * 60, 2 * 60}};
    return s;
  });
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(pausedWith("不在出租时段"));
  EXPECT_EQ(runner_->view().planVersion, saved->version);

  {
    std::ofstream(planPath()) << "{\"hours\": [\"08:00-08:00\"]}";
  }
  EXPECT_TRUE(pausedWith("出租计划无法读取"));
  EXPECT_NE(runner_->status().Detail.find("开始与结束相同"), std::string::npos) << runner_->status().Detail;
  {
    std::ofstream(planPath()) << "{}";
  }
  EXPECT_TRUE(online());

  // A save that started from an older version is refused and writes nothing.
  const std::string before = runner_->view().planVersion;
  auto stale = runner_->editPlan(std::string("0000000000000000"), [](PlanSettings s) -> Result<PlanSettings> {
    s.dailyTokens = 1;
    return s;
  });
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), kStalePlan);
  EXPECT_EQ(planFileVersion(planPath()), before);
  ASSERT_TRUE(runner_->editPlan(before, [](PlanSettings s) -> Result<PlanSettings> {
    s.dailyTokens = 5'000'000;
    return s;
  }));
  EXPECT_EQ(runner_->view().plan.dailyTokens, 5'000'000);
}

// Two edits at once, from two programs, both land.
TEST(PlanFile, EditsUnderTheLockAreNeverLost) {
  char tmpl[] = "/tmp/orvane-plan-lock-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string path = dir + "/plan.json";
  constexpr int kEdits = 20;
  std::vector<std::thread> editors;
  for (int i = 0; i < kEdits; ++i) {
    editors.emplace_back([&, i] {
      auto r = editPlanFile(path, std::nullopt, [i](PlanSettings s) -> Result<PlanSettings> {
        // Each edit adds its own window; a lost edit loses its window.
        s.windows.push_back({i * 60, i * 60 + 30});
        return s;
      });
      EXPECT_TRUE(r) << r.error();
    });
  }
  for (auto& t : editors) t.join();
  auto after = loadPlan(path);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->windows.size(), static_cast<std::size_t>(kEdits));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane::lending
