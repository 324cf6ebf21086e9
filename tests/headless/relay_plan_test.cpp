// The plain relay (as a service runs it) following the lending plan: the cap
// holds with no ledger kept, a plan changed with `orvane-relay plan` while it
// runs is applied within seconds, and a second account in the same folder
// keeps its own ledger.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/base64.h"
#include "lending/plan_file.h"
#include "run_relay.h"
#include "sim_agent.h"
#include "wait_scale.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives the relay binary as a child process in a throwaway home folder, with a simulator playing
// both platform and provider. Each case writes a config, starts the relay and waits for an online
// status line before it sends anything, because requests reach the relay through the tunnel. The
// outcome is read from outside: the newest status line, the files left in the home folder, and the
// exit code after SIGTERM.
class RelayPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel runs out of each other's folders.
    home_ = fs::temp_directory_path() / ("orvane-relay-plan-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_ / ".tandemix");
  }
  void TearDown() override { fs::remove_all(home_); }

  fs::path config(const std::string& name) {
    fs::path p = home_ / ".tandemix" / name;
    // The stream is a temporary, so the file is flushed and closed by the end of the statement,
    // before a relay can read it.
    std::ofstream(p) << Json{{"server", sim_.platformUrl()}, {"agent_token", "agent-token-demo"},
                             {"official_key", "sk-test"}, {"username", "u"}}
                            .dump();
    return p;
  }
  ChildProcess start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ORVANE_RELAY_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return ChildProcess(std::move(argv),
                        ChildOptions().set("HOME", home_.string()).set("ORVANE_TEST_UPSTREAM", sim_.providerUrl()));
  }
  static std::vector<Json> lines(const ChildProcess& p) {
    std::vector<Json> out;
    const std::string text = p.out();
    std::size_t start = 0;
    // Only text that ends in a newline is parsed. A record still being written stays out until a
    // later poll, since Json::parse throws on half a record.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(Json::parse(text.substr(start, nl - start)));
    return out;
  }
  // Looks at the newest line alone, so an online line from before a pause cannot satisfy a wait
  // for the resume. An empty `part` matches whatever the detail says.
  static bool lastSays(const ChildProcess& p, bool online, const std::string& part = "") {
    auto l = lines(p);
    return !l.empty() && l.back().value("online", false) == online &&
           l.back().value("detail", "").find(part) != std::string::npos;
  }
  // Sends one request through the simulator's tunnel and returns the type of the last frame that
  // came back: "end" for a completed reply, "" when there were no frames.
  std::string chat(const std::string& id, int prompt, int completion) {
    Json frame = {{"t", "req"}, {"id", id}, {"method", "POST"}, {"path", "/api/paas/v4/sim/chat"},
                  {"query", "prompt=" + std::to_string(prompt) + "&completion=" + std::to_string(completion)},
                  {"body_b64", base64::encode(R"({"model":"glm-4.6"})")}};
    auto r = httpPost(sim_.platformUrl() + "/_sim/tunnel/request",
                      Json{{"frame", frame}, {"timeout_ms", scaledMs(30000)}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    auto frames = Json::parse(r.body)["frames"];
    return frames.empty() ? "" : frames.back()["frame"].value("t", "");
  }

  fs::path home_;
  SimProcess sim_;
};

TEST_F(RelayPlan, TheCapHoldsWithNoLedgerKept) {
  config("desktop.json");
  lending::PlanSettings plan;
  // Two chats of 20 + 20 tokens: the first brings the day to 40, under the cap, and the second to
  // 80. The second is still answered in full, and the pause follows it.
  plan.dailyTokens = 50;
  plan.keepDays = 0;
  ASSERT_TRUE(lending::savePlan((home_ / ".tandemix" / "plan.json").string(), plan));
  ChildProcess p = start({});
  ASSERT_TRUE(eventually([&] { return lastSays(p, true); })) << p.err();
  EXPECT_EQ(chat("a", 20, 20), "end");
  EXPECT_EQ(chat("b", 20, 20), "end");
  ASSERT_TRUE(eventually([&] { return lastSays(p, false, "达到每日上限"); })) << p.out();
  EXPECT_FALSE(fs::exists(home_ / ".tandemix" / "ledger.db"));
  // Never the agent's English stop line for a pause the plan chose.
  EXPECT_EQ(p.out().find("agent stopped"), std::string::npos) << p.out();
  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit(), 0);
}

TEST_F(RelayPlan, APlanChangedFromTheTerminalIsAppliedWhileRunning) {
  config("desktop.json");
  ChildProcess p = start({});
  ASSERT_TRUE(eventually([&] { return lastSays(p, true); })) << p.err();
  // A window that is closed now, whatever the time: the hour before now.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char closed[32];
  // Adding 22 and 23 before the remainder steps back two hours and one without going negative: at
  // 15:30 the window is 13:00-14:00, at 00:30 it is 22:00-23:00. The gap before the current hour
  // keeps it closed even if the hour turns during the test.
  std::snprintf(closed, sizeof closed, "%02d:00-%02d:00", (tm.tm_hour + 22) % 24, (tm.tm_hour + 23) % 24);
  // A separate process that shares only the home folder edits the plan; the running relay gets no
  // signal and has to notice the change itself.
  auto changed = runRelay({"plan", "--hours", closed, "--zone", "UTC"}, home_.string());
  ASSERT_EQ(changed.exit, 0) << changed.err;
  ASSERT_TRUE(eventually([&] { return lastSays(p, false, "不在出租时段"); })) << p.out();
  auto back = runRelay({"plan", "--hours", "off"}, home_.string());
  ASSERT_EQ(back.exit, 0) << back.err;
  ASSERT_TRUE(eventually([&] { return lastSays(p, true); })) << p.out();
  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit(), 0);
}

TEST_F(RelayPlan, TwoAccountsKeepApart) {
  config("desktop.json");
  const fs::path work = config("work.json");
  ChildProcess p = start({"--config", work.string()});
  ASSERT_TRUE(eventually([&] { return lastSays(p, true); })) << p.err();
  EXPECT_EQ(chat("w", 5, 6), "end");
  // The relay is stopped and waited for before its ledger is read, so nothing is still writing to
  // it.
  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit(), 0);
  EXPECT_TRUE(fs::exists(home_ / ".tandemix" / "work.ledger.db"));
  EXPECT_FALSE(fs::exists(home_ / ".tandemix" / "ledger.db"));
  auto mine = runRelay({"log", "--json"}, home_.string());
  EXPECT_EQ(mine.out.find("\"prompt_tokens\":5"), std::string::npos) << mine.out;
  // Finding the record here gives the absence above its meaning: the chat was recorded, but under
  // the other account.
  auto theirs = runRelay({"log", "--json", "--config", work.string()}, home_.string());
  EXPECT_NE(theirs.out.find("\"prompt_tokens\":5"), std::string::npos) << theirs.out << theirs.err;
}

}  // namespace
}  // namespace orvane::testing
