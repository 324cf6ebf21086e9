// The plain relay following the lending plan against the loopback simulator,
// on a clock the test sets: it steps back and comes back by itself, and says
// so in its status lines and in the ledger; a ledger that falls behind is
// said in the status while relaying goes on.
#include <sqlite3.h>

#include <condition_variable>
#include <filesystem>

#include "common/base64.h"
#include "headless/plain_plan.h"
#include "ledger/plan_file.h"
#include "tunnel/sim_agent.h"
#include "wait_scale.h"

namespace orvane::headless {
namespace {

using namespace std::chrono_literals;
using orvane::testing::Json;

constexpr std::int64_t kMinute = 60000;
constexpr std::int64_t kNoon = 1797249600000;  // 2026-12-14 12:00 UTC, 20:00 on the platform's day

class PlainPlan : public ::testing::Test {
 public:  // the cases below reach in from their own functions
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-plain-plan-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    if (relay) relay->Stop();
    if (runner.joinable()) runner.join();
    ledger.reset();
    relay.reset();
    std::filesystem::remove_all(dir_);
  }

  void start(const ledger::PlanSettings& plan, ledger::LedgerOptions tune = {}) {
    const std::string planPath = dir_ + "/plan.json";
    ASSERT_TRUE(ledger::savePlan(planPath, plan));
    PlainPlanOptions o;
    o.planPath = planPath;
    o.now = [this] { return clock.load(); };
    o.zone = [](std::int64_t) { return 0; };
    o.tick = 1h;  // the test wakes it; only refusals wake it by themselves
    relay = std::make_unique<PlainRelay>(
        agent::Config{sim.platformUrl(), "agent-token-demo", "sk-test"},
        [this](std::string line) {
          std::lock_guard<std::mutex> lock(mu);
          lines.push_back(Json::parse(line));
          cv.notify_all();
        },
        testing::fastOptions(sim.providerUrl()), o);
    ledger::LedgerOptions lo = relay->ledgerOptions();
    lo.commitEvery = 20ms;
    // The records' times, and so the refusals and today's tokens, on the same clock.
    lo.wallClock = [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(clock.load())); };
    lo.tap.wallClock = lo.wallClock;
    lo.queueCapacity = tune.queueCapacity;
    lo.busyWaitMs = tune.busyWaitMs;
    auto l = ledger::Ledger::open(dir_ + "/ledger.db", lo);
    ASSERT_TRUE(l) << l.error();
    ledger = std::move(*l);
    relay->useLedger(ledger.get());
    runner = std::thread([this] { relay->Run(); });
  }

  // The first status line after the first `from` that `want` accepts.
  std::optional<Json> line(std::size_t& from, const std::function<bool(const Json&)>& want) {
    std::unique_lock<std::mutex> lock(mu);
    std::optional<Json> found;
    cv.wait_for(lock, 60s, [&] {
      for (; from < lines.size(); ++from) {
        if (want(lines[from])) {
          found = lines[from++];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  static bool online(const Json& j) { return j.value("online", false); }
  static bool paused(const Json& j) {
    return !j.value("online", false) && j.value("detail", "").find("暂停") != std::string::npos;
  }

  Json request(const std::string& path, const std::string& query = "") {
    Json frame = {{"t", "req"}, {"id", "r" + std::to_string(++sent)}, {"method", "POST"}, {"path", path}, {"query", query},
                  {"body_b64", base64::encode(R"({"model":"glm-4.6"})")}};
    auto r = testing::httpPost(sim.platformUrl() + "/_sim/tunnel/request",
                               Json{{"frame", frame}, {"timeout_ms", orvane::testing::scaledMs(30000)}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? Json::parse(r.body)["frames"] : Json();
  }

  std::vector<std::string> eventKinds() {
    EXPECT_TRUE(ledger->sync(30s));
    auto store = ledger::Store::openExisting(dir_ + "/ledger.db");
    EXPECT_TRUE(store);
    std::vector<std::string> kinds;
    if (!store) return kinds;
    auto events = (*store)->events(0, INT64_MAX);
    EXPECT_TRUE(events);
    if (events) {
      for (const auto& e : *events) kinds.push_back(e.kind);
    }
    std::sort(kinds.begin(), kinds.end());  // "paused" before "resumed" either way
    return kinds;
  }

  std::string dir_;
  testing::SimProcess sim;
  std::atomic<std::int64_t> clock{kNoon};
  std::unique_ptr<PlainRelay> relay;        // outlives the ledger below
  std::unique_ptr<ledger::Ledger> ledger;
  std::thread runner;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> lines;
  int sent = 0;
};

// Each way of stepping back: what brings it about, what the status says,
// and the moment it comes back by itself.
TEST_F(PlainPlan, StepsBackAndComesBackByItself) {
  struct Case {
    const char* name;
    ledger::PlanSettings plan;
    std::function<void(PlainPlan&)> stepBack;  // ends with the relay told or woken
    const char* says;                          // in the pause's detail, with its resume time
    std::int64_t comesBackAt;
  };
  auto hours = [] {
    ledger::PlanSettings p;
    p.windows = {{8 * 60, 20 * 60}};
    return p;
  }();
  auto cap = [] {
    ledger::PlanSettings p;
    p.dailyTokens = 30;
    return p;
  }();
  auto guard = [] {
    ledger::PlanSettings p;
    p.quotaRefusals = 2;
    p.quotaMinutes = 5;
    p.cooldownMinutes = 30;
    return p;
  }();
  const Case cases[] = {
      {"the window closes", hours,
       [](PlainPlan& t) {
         t.clock = kNoon + 8 * 60 * kMinute;  // 20:00
         t.relay->Wake();
       },
       "不在出租时段，08:00 恢复", kNoon + 20 * 60 * kMinute},
      {"the daily cap", cap,
       [](PlainPlan& t) {
         t.request("/api/paas/v4/sim/chat", "prompt=11&completion=22");
         ASSERT_TRUE(t.ledger->sync(30s));
         t.relay->Wake();
       },
       "达到每日上限，16:00 恢复", kNoon + 4 * 60 * kMinute},  // the platform's next day
      {"the quota guard", guard,
       [](PlainPlan& t) {
         // The refusals themselves wake the relay.
         t.request("/api/paas/v4/sim/quota");
         t.request("/api/paas/v4/sim/quota");
       },
       "冷却到 12:30 恢复", kNoon + 31 * kMinute},
      {"the plan's file edited meanwhile", {},
       [](PlainPlan& t) {
         ledger::PlanSettings later;
         later.windows = {{13 * 60, 14 * 60}};
         ASSERT_TRUE(ledger::savePlan(t.dir_ + "/plan.json", later));
         t.relay->Wake();
       },
       "不在出租时段，13:00 恢复", kNoon + 61 * kMinute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    lines.clear();
    clock = kNoon;
    start(c.plan);
    std::size_t at = 0;
    ASSERT_TRUE(line(at, online));

    c.stepBack(*this);
    auto pause = line(at, paused);
    ASSERT_TRUE(pause);
    EXPECT_NE((*pause)["detail"].get<std::string>().find(c.says), std::string::npos) << pause->dump();
    EXPECT_FALSE(relay->Status().Online);

    clock = c.comesBackAt;
    relay->Wake();
    ASSERT_TRUE(line(at, online));
    EXPECT_EQ(eventKinds(), (std::vector<std::string>{"paused", "resumed"}));
  }
}

// Records the writer cannot keep are said in the status line, which stays
// online: relaying goes on.
TEST_F(PlainPlan, DroppedRecordsAreSaidInTheStatus) {
  ledger::LedgerOptions tune;
  tune.queueCapacity = 1;
  tune.busyWaitMs = 5;
  start({}, tune);
  std::size_t at = 0;
  ASSERT_TRUE(line(at, online));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/ledger.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int i = 0; i < 4; ++i) {
    Json frames = request("/api/paas/v4/sim/chat", "prompt=1&completion=2");
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back()["frame"]["t"], "end");
  }
  ASSERT_GT(ledger->counters().dropped.load(), 0u);
  relay->Wake();
  auto said = line(at, [](const Json& j) { return j.value("detail", "").find("未能记入") != std::string::npos; });
  ASSERT_TRUE(said);
  EXPECT_TRUE(online(*said)) << said->dump();
  EXPECT_EQ(said->value("detail", "").find("暂停"), std::string::npos);
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
}

}  // namespace
}  // namespace orvane::headless
