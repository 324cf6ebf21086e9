#include "app/controller.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "controller_fixture.h"
#include "orvane/settings.h"
#include "result_text.h"

namespace orvane::app {
namespace {

using testing::eventually;
using testing::readFile;

const std::string kEmptyKeyMessage =
    std::string("请粘贴官方 key（在智谱开放平台 ") + settings::kProviderConsole + " 控制台创建）";

class Controller : public testing::ControllerTest {};

TEST(ControllerRecords, FixedStatuses) {
  tunnel::Offline notStarted;
  notStarted.step = tunnel::EndStep::NotStarted;
  EXPECT_EQ(notStartedStatus(), (agent::Status{false, "未启动", "", "", 0, false, notStarted}));
  EXPECT_EQ(pausedStatus(), (agent::Status{false, "已暂停出租", "", "", 0, false, tunnel::Offline{}}));
}

TEST_F(Controller, FirstLaunchWithoutConfiguration) {
  app().startup(&shell_);
  auto info = app().GetInfo();
  EXPECT_FALSE(info.Configured);
  EXPECT_EQ(info.Username, "");
  EXPECT_EQ(info.Server, url());  // the default server
  EXPECT_FALSE(info.HasKey);
  EXPECT_EQ(app().GetStatus(), notStartedStatus());
  EXPECT_FALSE(app().beforeClose());
  EXPECT_EQ(errorOf(app().Pause()), "agent 未在运行");
  EXPECT_EQ(errorOf(app().Resume()), "配置不完整");
  EXPECT_EQ(errorOf(app().RestartAgent()), "配置不完整，请重新走设置向导");
  EXPECT_TRUE(shell_.calls().empty());
  EXPECT_EQ(tunnelConnections(), 0);
}

TEST_F(Controller, SignedInWithoutKey) {
  ASSERT_TRUE(SaveConfig({url(), testing::kSimToken, "", "alice"}));
  app().startup(&shell_);
  auto info = app().GetInfo();
  EXPECT_TRUE(info.Configured);
  EXPECT_EQ(info.Username, "alice");
  EXPECT_EQ(info.Server, url());
  EXPECT_FALSE(info.HasKey);
  EXPECT_FALSE(app().beforeClose());  // closing the window ends the application
  EXPECT_TRUE(shell_.calls().empty());
  EXPECT_EQ(errorOf(app().Resume()), "配置不完整");
}

TEST_F(Controller, SaveKeyTable) {
  app().startup(&shell_);
  // Not signed in.
  EXPECT_EQ(errorOf(app().SaveKey("sk-1")), "请先完成登录");
  testing::writeFile(home_.configFile(), R"({"server":"x","agent_token":7})");
  EXPECT_EQ(errorOf(app().SaveKey("sk-1")), "请先完成登录");

  ASSERT_TRUE(SaveConfig({url(), testing::kSimToken, "", "alice"}));
  std::string before = readFile(home_.configFile());
  for (const char* blank : {"", " \t\r\n", "\xE3\x80\x80\xC2\xA0\xE2\x80\xA8 "}) {
    EXPECT_EQ(errorOf(app().SaveKey(blank)), kEmptyKeyMessage);
  }
  // A control character inside could never be sent: refused at save.
  for (const char* broken : {"sk-abc\ndef", "sk-abc\r\ndef", "sk\t-1", "sk-\x01", "sk-\x7f" "1", "sk-\xC2\x85" "x"}) {
    EXPECT_EQ(errorOf(app().SaveKey(broken)), kKeyControlMessage) << broken;
  }
  EXPECT_EQ(readFile(home_.configFile()), before);
  EXPECT_EQ(app().GetStatus(), notStartedStatus());
  EXPECT_EQ(desktop_->loginItems(), 0);

  ASSERT_TRUE(app().SaveKey(" \xE3\x80\x80 sk-abc.DEF\u200b \n"));
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->OfficialKey, "sk-abc.DEF\u200b");  // a zero-width space is no white space
  EXPECT_EQ(cfg->AgentToken, testing::kSimToken);
  EXPECT_EQ(cfg->Username, "alice");
  EXPECT_EQ(desktop_->loginItems(), 1);
  EXPECT_TRUE(online());
  EXPECT_TRUE(shell_.waitStatus([](const agent::Status& s) { return s.Online; }));

  ASSERT_TRUE(app().SaveKey("sk-second"));  // replaces the running agent
  EXPECT_EQ(desktop_->loginItems(), 2);
  EXPECT_TRUE(online());
  EXPECT_TRUE(eventually([&] { return tunnelOpen(); }));
}

TEST_F(Controller, StateTransitions) {
  complete(url());
  app().startup(&shell_);
  ASSERT_TRUE(online());
  EXPECT_FALSE(app().IsPaused());
  pushRequest("r1");
  EXPECT_TRUE(eventually([&] { return app().GetStatus().ReqHandled == 1; }));

  // Running -> Paused.
  ASSERT_TRUE(app().Pause());
  EXPECT_TRUE(app().IsPaused());
  EXPECT_EQ(app().GetStatus(), pausedStatus());
  // The shell is told each status with whether lending is paused: the paused
  // status comes after the agent's own last one, and only it is paused.
  auto seen = shell_.statuses();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().status, pausedStatus());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].paused, i + 1 == seen.size()) << i;
  expectNoRelayLeft();
  // Paused: pausing again fails and changes nothing.
  EXPECT_EQ(errorOf(app().Pause()), "agent 未在运行");
  EXPECT_EQ(app().GetStatus().Detail, "已暂停出租");

  // Paused -> Running with a fresh agent.
  int connsBefore = tunnelConnections();
  ASSERT_TRUE(app().Resume());
  EXPECT_FALSE(app().IsPaused());
  EXPECT_EQ(app().GetStatus().ReqHandled, 0u);
  ASSERT_TRUE(online());
  EXPECT_TRUE(eventually([&] {
    auto last = shell_.statuses().back();
    return last.status.Online && !last.paused;
  }));
  pushRequest("r2");
  EXPECT_TRUE(eventually([&] { return app().GetStatus().ReqHandled == 1; }));

  // Resume while running restarts the relay.
  ASSERT_TRUE(app().Resume());
  EXPECT_EQ(app().GetStatus().ReqHandled, 0u);
  ASSERT_TRUE(online());
  ASSERT_TRUE(app().RestartAgent());
  ASSERT_TRUE(online());
  EXPECT_TRUE(eventually([&] { return tunnelOpen(); }));
  EXPECT_GE(tunnelConnections(), connsBefore + 3);

  // Quit: the relay stops, the application ends, no window business.
  app().Quit();
  EXPECT_EQ(shell_.calls(), std::vector<std::string>{"quit"});
  EXPECT_EQ(app().GetStatus(), notStartedStatus());
  expectNoRelayLeft();
  app().shutdown();  // nothing left to stop
}

TEST_F(Controller, StartupNeedsAServerButResumeDoesNot) {
  complete("");
  app().startup(&shell_);
  EXPECT_EQ(app().GetStatus().Detail, "未启动");
  ASSERT_TRUE(app().Resume());
  // The agent runs and fails to connect anywhere.
  EXPECT_TRUE(eventually([&] {
    auto s = app().GetStatus();
    return !s.Online && !s.Detail.empty() && s.Detail != "未启动";
  }));
  EXPECT_EQ(tunnelConnections(), 0);
}

TEST_F(Controller, LegacyServerIsReplacedAtStartup) {
  complete("https://old.legacy.invalid");
  app().startup(&shell_);
  EXPECT_EQ(LoadConfigAsRead().Server, url());
  EXPECT_EQ(LoadConfigAsRead().OfficialKey, "sk-test");
  EXPECT_TRUE(online());
}

TEST_F(Controller, LegacyCheckIsCaseSensitiveAndNeedsACleanLoad) {
  complete("https://old.LEGACY.invalid");
  app().startup(&shell_);
  EXPECT_EQ(LoadConfigAsRead().Server, "https://old.LEGACY.invalid");
}

TEST_F(Controller, RejectedTokenKeepsFinalStatusUntilPaused) {
  tunnelConfig({{"close_on_hello", {{"code", 4001}, {"reason", "invalid_agent_token"}}}});
  complete(url());
  app().startup(&shell_);
  EXPECT_TRUE(eventually([&] { return app().GetStatus().TokenInvalid; }));
  EXPECT_TRUE(shell_.waitStatus([](const agent::Status& s) { return s.TokenInvalid; }));
  EXPECT_EQ(app().GetStatus().Detail, "登录已失效（绑定码被重置或在其他设备登录）");
  ASSERT_TRUE(app().Pause());
  EXPECT_EQ(app().GetStatus().Detail, "已暂停出租");
}

TEST_F(Controller, WindowCloseDecision) {
  complete(url());
  app().startup(&shell_);
  ASSERT_TRUE(online());
  EXPECT_TRUE(app().beforeClose());
  EXPECT_TRUE(app().beforeClose());
  EXPECT_EQ(shell_.calls(), (std::vector<std::string>{"minimise", "notify", "minimise"}));
  auto notices = shell_.notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, DesktopNotice::Kind::Other);
  EXPECT_EQ(notices[0].title, "Orvane 仍在后台出租");
  // The ways back differ by desktop: the build's texts (cmake/settings.cmake).
  EXPECT_EQ(notices[0].subtitle, settings::kHideNoticeSubtitle);
  EXPECT_EQ(notices[0].body, settings::kHideNoticeBody);
  EXPECT_TRUE(app().GetStatus().Online);  // the relay was not touched

  app().ShowMainWindow();
  app().Quit();
  EXPECT_EQ(shell_.calls(), (std::vector<std::string>{"minimise", "notify", "minimise", "show", "unminimise", "quit"}));
}

TEST_F(Controller, ShowMainWindowBeforeStartupDoesNothing) {
  app().ShowMainWindow();
  app().Quit();
  EXPECT_TRUE(shell_.calls().empty());
}

TEST_F(Controller, ShutdownStopsTheRelay) {
  complete(url());
  app().startup(&shell_);
  ASSERT_TRUE(online());
  app().shutdown();
  expectNoRelayLeft();
  app().shutdown();
  EXPECT_TRUE(shell_.calls().empty());
}

// Once shutdown or Quit has begun, no call starts a relay again (the page
// may still be answering one): a saved key is kept, a resume is refused.
TEST_F(Controller, NothingStartsOnceEnding) {
  const std::pair<const char*, void (App::*)()> endings[] = {{"shutdown", &App::shutdown}, {"quit", &App::Quit}};
  for (const auto& [name, end] : endings) {
    SCOPED_TRACE(name);
    app_ = std::make_unique<App>(options());
    complete(url());
    app().startup(&shell_);
    ASSERT_TRUE(online());
    (app().*end)();
    EXPECT_TRUE(app().SaveKey("sk-after-end"));
    EXPECT_EQ(LoadConfigAsRead().OfficialKey, "sk-after-end");
    EXPECT_EQ(errorOf(app().Resume()), "Orvane 正在退出");
    EXPECT_EQ(errorOf(app().RestartAgent()), "Orvane 正在退出");
    app().EvaluatePlan();
    EXPECT_EQ(app().GetStatus(), notStartedStatus());
    expectNoRelayLeft();
  }
}

// Page calls from several threads at once: whatever their order, every stop
// function runs once and at most one relay is left running.
TEST_F(Controller, ConcurrentCallersLeaveOneRelayAtMost) {
  complete(url());
  app().startup(&shell_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 12; ++i) {
        // Any call may be refused in the state another thread left: what
        // counts is what is running afterwards, checked below.
        switch (rng() % 5) {
          case 0: (void)app().Pause(); break;
          case 1: (void)app().Resume(); break;
          case 2: (void)app().RestartAgent(); break;
          case 3: (void)app().SaveKey("sk-" + std::to_string(i)); break;
          default: app().GetStatus(); break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(app().Resume());
  ASSERT_TRUE(online());
  EXPECT_TRUE(eventually([&] { return tunnelOpen(); }));
  ASSERT_TRUE(app().Pause());
  expectNoRelayLeft();
}

// A stop whose wait runs out gives the agent up: the controller moves on at
// once, and the agent still finishes on its own thread before the App goes.
TEST_F(Controller, AgentGivenUpAfterTheStopWait) {
  auto o = options();
  o.stopWait = std::chrono::milliseconds(0);
  app_ = std::make_unique<App>(o);
  complete(url());
  app().startup(&shell_);
  ASSERT_TRUE(online());
  ASSERT_TRUE(app().Pause());
  EXPECT_EQ(app().GetStatus().Detail, "已暂停出租");
  ASSERT_TRUE(app().Resume());
  ASSERT_TRUE(online());
  ASSERT_TRUE(app().SaveKey("sk-again"));
  ASSERT_TRUE(online());
  app_.reset();  // joins every agent thread
  expectNoRelayLeft();
}

TEST_F(Controller, AccountAndClipboardOperations) {
  app().startup(&shell_);
  EXPECT_EQ(app().ReadClipboard(), "clip <text>");
  // No server saved: sign-in goes to the default platform and saves it.
  auto name = app().Login("demo", "demo-pass");
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(*name, "demo");
  EXPECT_EQ(LoadConfigAsRead().Server, url());
  auto stats = app().GetStats();
  EXPECT_TRUE(stats) << stats.error();
  ASSERT_TRUE(app().OpenConsole());
  auto opened = desktop_->opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].rfind(url() + "/console?ticket=", 0), 0u);
  // The link as a value, for a face that opens it itself: nothing opens here.
  auto link = app().ConsoleLink();
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(link->rfind(url() + "/console?ticket=", 0), 0u);
  EXPECT_EQ(desktop_->opened().size(), 1u);
}

}  // namespace
}  // namespace orvane::app
