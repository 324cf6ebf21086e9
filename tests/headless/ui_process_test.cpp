// orvane-relay --ui as a user starts it: a fresh install gets the wizard in
// the browser, sign-in and key there bring the relay online, 退出 ends it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "app/config.h"
#include "loopback_listener.h"
#include "raw_http.h"
#include "run_relay.h"
#include "sim_agent.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// orvane-relay --ui and the dashboard address it prints.
class UiRelay {
 public:
  UiRelay(const std::string& home, const std::vector<std::string>& args,
          const std::vector<std::pair<std::string, std::string>>& env = {})
      : child_(detail::startRelay(args, home, -1, env)) {}

  // The printed URL, once it is there (in either language).
  std::string url() {
    std::smatch m;
    static const std::regex re(R"((?:dashboard at|控制台地址) (http://127\.0\.0\.1:([0-9]+)/\?token=([0-9a-f]{32}))\n)");
    std::string err;
    EXPECT_TRUE(child_.waitFor([&] {
      err = child_.err();
      return std::regex_search(err, m, re);
    })) << err;
    port = static_cast<unsigned short>(std::stoi(m[2]));
    return m[1];
  }
  ChildProcess& process() { return child_; }

  unsigned short port = 0;

 private:
  ChildProcess child_;
};

// The printed address exchanged for the cookie and the session secret, and
// calls built the way the page makes them.
struct DashboardSession {
  DashboardSession(UiRelay& relay, const std::string& url) : port(relay.port) {
    host = "127.0.0.1:" + std::to_string(port);
    auto entry = rawHttp(port, "GET " + url.substr(url.find("/?")) + " HTTP/1.1\r\nHost: " + host +
                                   "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(entry.status, 303);
    cookie = entry.header("Set-Cookie").substr(0, entry.header("Set-Cookie").find(';'));
    secret = entry.header("Location").substr(entry.header("Location").find('=') + 1);
  }
  std::string request(const std::string& name, const std::string& args) const {
    return "POST /ipc/" + name + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host + "\r\nCookie: " +
           cookie + "\r\nX-Orvane-Session: " + secret + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(args.size()) + "\r\nConnection: close\r\n\r\n" + args;
  }
  unsigned short port;
  std::string host, cookie, secret;
};

TEST(UiProcess, FreshInstallToOnlineAndQuit) {
  SimProcess sim;
  std::string tmpl = (fs::temp_directory_path() / "orvane-uip-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  fs::path home = tmpl;
  fs::path cfg = home / "relay.json";
  // Not even a configuration: the relay starts all the same and offers the wizard.
  UiRelay relay(home.string(), {"--ui", "127.0.0.1:0", "--config", cfg.string()});
  DashboardSession session(relay, relay.url());
  auto call = [&](const std::string& name, const std::string& args) {
    auto r = rawHttp(relay.port, session.request(name, args));
    EXPECT_EQ(r.status, 200) << name;
    return nlohmann::json::parse(r.body.empty() ? "null" : r.body);
  };
  EXPECT_EQ(call("GetInfo", "[]")["data"]["configured"], false);
  EXPECT_EQ(call("GetStatus", "[]")["data"]["detail"], "未启动");
  // The wizard's sign-in, against the platform the configuration names.
  app::setConfigPath(cfg.string());
  ASSERT_TRUE(app::SaveConfig({sim.platformUrl(), "", "", ""}));
  app::setConfigPath("");
  EXPECT_EQ(call("Login", R"(["demo","demo-pass"])")["data"], "demo");
  EXPECT_EQ(call("SaveKey", R"(["  sk-browser  "])").dump(), R"({"data":null})");
  ASSERT_TRUE(eventually([&] { return call("GetStatus", "[]")["data"]["online"] == true; }));
  // Status lines as without the dashboard.
  EXPECT_TRUE(relay.process().waitOut("\"online\":true"));

  call("Quit", "[]");
  EXPECT_EQ(relay.process().waitExit(), 0);
  app::setConfigPath(cfg.string());
  auto saved = app::LoadConfigAsRead();
  app::setConfigPath("");
  EXPECT_EQ(saved.OfficialKey, "sk-browser");
  EXPECT_EQ(saved.Username, "demo");
  for (const char* secret : {"sk-browser", "agent-token-demo", "demo-pass"}) {
    EXPECT_EQ(relay.process().out().find(secret), std::string::npos) << secret;
    EXPECT_EQ(relay.process().err().find(secret), std::string::npos) << secret;
  }
  fs::remove_all(home);
}

// The seller's pause and resume in the dashboard reach the pause hook, and
// the relay says them on stderr in the run's language.
TEST(UiProcess, TheSellersPauseAndResumeAreSaidAndPassedOn) {
  SimProcess sim;
  struct Row {
    std::vector<std::pair<std::string, std::string>> env;
    const char *paused, *online;
  };
  const Row rows[] = {
      {{}, "Paused by the seller", "orvane-relay: Online\n"},
      {kChinese, "已暂停出租", "orvane-relay: 在线\n"},
  };
  for (const auto& r : rows) {
    std::string tmpl = (fs::temp_directory_path() / "orvane-uih-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const fs::path cfg = fs::path(tmpl) / "relay.json", rec = fs::path(tmpl) / "record";
    app::setConfigPath(cfg.string());
    ASSERT_TRUE(app::SaveConfig({sim.platformUrl(), "agent-token-demo", "sk-test", "demo"}));
    app::setConfigPath("");
    auto record = [&] {
      std::ifstream in(rec);
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    };
    UiRelay relay(tmpl,
                  {"--ui", "127.0.0.1:0", "--config", cfg.string(), "--on-pause-command",
                   ORVANE_SOURCE_DIR "/tests/headless/record_hook.sh", "--on-pause-arg", rec.string()},
                  r.env);
    DashboardSession session(relay, relay.url());
    auto call = [&](const std::string& name) {
      auto answer = rawHttp(relay.port, session.request(name, "[]"));
      EXPECT_EQ(answer.status, 200) << name;
      return nlohmann::json::parse(answer.body.empty() ? "null" : answer.body);
    };
    ASSERT_TRUE(eventually([&] { return call("GetStatus")["data"]["online"] == true; }));
    EXPECT_TRUE(relay.process().waitErr(r.online)) << relay.process().err();
    call("Pause");
    ASSERT_TRUE(eventually([&] { return record().find("end\n") != std::string::npos; })) << record();
    EXPECT_NE(record().find(std::string("event=paused\nreason=manual\ndetail=") + r.paused + "\n"),
              std::string::npos)
        << record();
    // The hook may run before the line reaches stderr.
    EXPECT_TRUE(relay.process().waitErr(std::string("orvane-relay: ") + r.paused + "\n")) << relay.process().err();
    // The page's status keeps its own words.
    EXPECT_EQ(call("GetStatus")["data"]["detail"], "已暂停出租");
    call("Resume");
    ASSERT_TRUE(eventually([&] { return record().find("event=resumed") != std::string::npos; })) << record();
    call("Quit");
    EXPECT_EQ(relay.process().waitExit(), 0);
    fs::remove_all(tmpl);
  }
}

TEST(UiProcess, SignalStopsItToo) {
  std::string tmpl = (fs::temp_directory_path() / "orvane-uis-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  UiRelay relay(tmpl, {"--ui", "127.0.0.1:0"});
  relay.url();
  // A connection left open does not hold the relay up.
  int fd = connectLoopback(relay.port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "GET / HTTP/1.1\r\n", 16), 16);
  relay.process().signal(SIGTERM);
  EXPECT_EQ(relay.process().waitExit(), 0);
  close(fd);
  fs::remove_all(tmpl);
}

// 退出 while a sign-in waits on a platform that takes the connection and never
// answers: the sign-in is cancelled and the relay ends within 3 s.
TEST(UiProcess, QuitDuringAHangingSignIn) {
  // Listening but never accepting: the kernel completes the connection and
  // nothing ever answers.
  int platform = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in pa{};
  pa.sin_family = AF_INET;
  pa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(platform, reinterpret_cast<sockaddr*>(&pa), sizeof pa), 0);
  ASSERT_EQ(listen(platform, 8), 0);
  socklen_t len = sizeof pa;
  getsockname(platform, reinterpret_cast<sockaddr*>(&pa), &len);

  std::string tmpl = (fs::temp_directory_path() / "orvane-uiq-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  fs::path cfg = fs::path(tmpl) / "relay.json";
  app::setConfigPath(cfg.string());
  ASSERT_TRUE(app::SaveConfig({"http://127.0.0.1:" + std::to_string(ntohs(pa.sin_port)), "", "", ""}));
  app::setConfigPath("");
  UiRelay relay(tmpl, {"--ui", "127.0.0.1:0", "--config", cfg.string()});
  DashboardSession session(relay, relay.url());

  // The sign-in goes out and is left waiting; its answer is never read.
  int signIn = connectLoopback(relay.port);
  ASSERT_GE(signIn, 0);
  std::string login = session.request("Login", R"(["demo","demo-pass"])");
  ASSERT_EQ(send(signIn, login.data(), login.size(), MSG_NOSIGNAL), static_cast<ssize_t>(login.size()));
  pollfd reached{platform, POLLIN, 0};
  ASSERT_EQ(poll(&reached, 1, 30000), 1) << "the sign-in never reached the platform";

  EXPECT_EQ(rawHttp(relay.port, session.request("Quit", "[]")).status, 200);
  EXPECT_EQ(relay.process().waitExit(std::chrono::seconds(3)), 0) << relay.process().err();
  EXPECT_EQ(relay.process().err().find("still running"), std::string::npos) << relay.process().err();
  close(signIn);
  close(platform);
  fs::remove_all(tmpl);
}

TEST(UiProcess, AListenerThatCannotStartIsSaidInTheRunsLanguage) {
  LoopbackListener taken([](int fd) { close(fd); });
  const std::string at = "127.0.0.1:" + std::to_string(taken.port());
  struct Row {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string said;
  };
  const Row rows[] = {
      {{"--ui", at}, {}, "orvane-relay: dashboard: cannot listen on " + at + ": "},
      {{"--ui", at}, kChinese, "orvane-relay: 控制台：无法监听 " + at + "："},
      {{"--ui", "127.0.0.1:0", "--metrics", at}, {}, "orvane-relay: metrics: cannot listen on " + at + ": "},
      {{"--ui", "127.0.0.1:0", "--metrics", at}, kChinese, "orvane-relay: 指标：无法监听 " + at + "："},
  };
  for (const auto& r : rows) {
    auto run = runRelay(r.args, "/nonexistent-orvane-home", "", r.env);
    EXPECT_EQ(run.exit, 2) << run.err;
    EXPECT_NE(run.err.find(r.said), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace orvane::testing
