// The running relay speaks the run's language to a person (stderr, the
// pause hook's detail) while its JSON status lines keep the page's words.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lending/plan_file.h"
#include "run_relay.h"
#include "sim_agent.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RelaySpeaks : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("orvane-relay-speaks-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_ / ".tandemix");
    std::ofstream(home_ / ".tandemix" / "desktop.json")
        << Json{{"server", sim_.platformUrl()}, {"agent_token", "agent-token-demo"}, {"official_key", "sk-test"},
                {"username", "u"}}
               .dump();
  }
  void TearDown() override { fs::remove_all(home_); }

  std::string record() const {
    std::ifstream in(home_ / "record");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path home_;
  SimProcess sim_;
};

TEST_F(RelaySpeaks, PausesAndResumesInTheRunsLanguage) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> env;
    const char *starting, *paused, *resumed, *online;
  };
  const Row rows[] = {
      {{{"LANG", "en_US.UTF-8"}}, "orvane-relay: starting with ", "Paused: outside the lending hours, resumes ",
       "Lending resumed", "orvane-relay: Online\n"},
      {kChinese, "orvane-relay: 启动：配置 ", "已暂停：不在出租时段，", "恢复出租", "orvane-relay: 在线\n"},
  };
  for (const auto& r : rows) {
    fs::remove(home_ / "record");
    // A window that is closed now, whatever the time: the hour before now.
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    lending::PlanSettings plan;
    plan.windows = {{((tm.tm_hour + 22) % 24) * 60, ((tm.tm_hour + 23) % 24) * 60}};
    plan.zone = "UTC";
    ASSERT_TRUE(lending::savePlan((home_ / ".tandemix" / "plan.json").string(), plan));

    ChildOptions opts;
    opts.set("HOME", home_.string()).set("ORVANE_TEST_UPSTREAM", sim_.providerUrl());
    opts.unset = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    for (const auto& [name, value] : r.env) opts.set(name, value);
    ChildProcess p({ORVANE_RELAY_BIN, "--on-pause-command", ORVANE_SOURCE_DIR "/tests/headless/record_hook.sh",
                    "--on-pause-arg", (home_ / "record").string(), "--on-pause-arg", "x y"},
                   std::move(opts));

    ASSERT_TRUE(eventually([&] { return record().find("end\n") != std::string::npos; })) << p.err() << record();
    EXPECT_NE(record().find("event=paused\nreason=hours\ndetail=" + std::string(r.paused)), std::string::npos)
        << record();
    EXPECT_NE(record().find("arg=[x y]\n"), std::string::npos) << record();
    // The hook may run before the line reaches stderr: each is waited for.
    EXPECT_TRUE(p.waitErr(r.starting)) << p.err();
    EXPECT_TRUE(p.waitErr(std::string("orvane-relay: ") + r.paused)) << p.err();
    // The JSON line is for programs and the page: its words are the page's.
    EXPECT_TRUE(p.waitOut("\"detail\":\"已暂停：不在出租时段，")) << p.out();

    auto back = runRelay({"plan", "--hours", "off"}, home_.string());
    ASSERT_EQ(back.exit, 0) << back.err;
    // Its second record complete: the first "end" line and another.
    ASSERT_TRUE(eventually([&] {
      const std::string text = record();
      return text.find("end\n", text.find("end\n") + 1) != std::string::npos;
    })) << record();
    EXPECT_NE(record().find(std::string("event=resumed\nreason=\ndetail=") + r.resumed), std::string::npos)
        << record();
    ASSERT_TRUE(p.waitErr(r.online)) << p.err();
    EXPECT_NE(p.err().find(std::string("orvane-relay: ") + r.resumed + "\n"), std::string::npos) << p.err();

    // Paused again from online: the plan stopped the relay, and only that is said.
    ASSERT_TRUE(lending::savePlan((home_ / ".tandemix" / "plan.json").string(), plan));
    ASSERT_TRUE(eventually([&] {
      const std::string err = p.err();
      const auto first = err.find(r.paused);
      return first != std::string::npos && err.find(r.paused, first + 1) != std::string::npos;
    })) << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(), 0);
    // The agent's own words for a stop it was asked for never reach the seller.
    EXPECT_EQ(p.err().find("agent stopped"), std::string::npos) << p.err();
  }
}

// What the layers below say (a plan that does not read, why the tunnel is
// down) reaches the seller in the run's language alone: no Chinese in an
// English run, none of the lower layers' English in a Chinese one.
TEST_F(RelaySpeaks, LowerLayersSpeakTheRunsLanguageToo) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> env;
    const char *planBroken, *offline;
    bool chinese;
  };
  const Row rows[] = {
      {{{"LANG", "en_US.UTF-8"}},
       "\"25:00-01:00\" in \"hours\": the times of lending hours are from 00:00 to 24:00); lending resumes once it "
       "is fixed",
       "orvane-relay: Offline: cannot reach the platform (connection refused)\n", false},
      {kChinese, "\"hours\" 中的 \"25:00-01:00\"：出租时段的时间应在 00:00 到 24:00 之间），修正后自动恢复",
       "orvane-relay: 离线：连不上平台（连接被拒绝）\n", true},
  };
  // Nothing listens on port 1 of loopback.
  std::ofstream(home_ / ".tandemix" / "desktop.json")
      << Json{{"server", "http://127.0.0.1:1"}, {"agent_token", "agent-token-demo"}, {"official_key", "sk-test"},
              {"username", "u"}}
             .dump();
  for (const auto& r : rows) {
    std::ofstream(home_ / ".tandemix" / "plan.json") << R"({"hours":["25:00-01:00"]})";
    ChildOptions opts;
    opts.set("HOME", home_.string());
    opts.unset = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    for (const auto& [name, value] : r.env) opts.set(name, value);
    ChildProcess p({ORVANE_RELAY_BIN}, std::move(opts));
    ASSERT_TRUE(p.waitErr(r.planBroken)) << p.err();
    fs::remove(home_ / ".tandemix" / "plan.json");
    ASSERT_TRUE(p.waitErr(r.offline)) << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(), 0);

    std::istringstream lines(p.err());
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("orvane-relay: ", 0) != 0) continue;  // the developers' log lines
      bool cjk = false;
      for (unsigned char c : line) cjk = cjk || (c >= 0xE3 && c <= 0xEF);
      if (!r.chinese) {
        EXPECT_FALSE(cjk) << line;
        continue;
      }
      for (const char* raw : {"dial", "Connection refused", "connection closed", "agent stopped", "ledger "})
        EXPECT_EQ(line.find(raw), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace orvane::testing
