// orvane-relay --ui as a user starts it: a fresh install gets the wizard in
// the browser, sign-in and key there bring the relay online, 退出 ends it.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "app/config.h"
#include "raw_http.h"
#include "run_relay.h"
#include "tunnel/sim_agent.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// orvane-relay --ui and the dashboard address it prints.
class UiRelay {
 public:
  UiRelay(const std::string& home, const std::vector<std::string>& args) : child_(detail::startRelay(args, home, -1)) {}

  // The printed URL, once it is there.
  std::string url() {
    std::smatch m;
    static const std::regex re(R"(dashboard at (http://127\.0\.0\.1:([0-9]+)/\?token=([0-9a-f]{32}))\n)");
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

TEST(UiProcess, FreshInstallToOnlineAndQuit) {
  SimProcess sim;
  std::string tmpl = (fs::temp_directory_path() / "orvane-uip-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  fs::path home = tmpl;
  fs::path cfg = home / "relay.json";
  // Not even a configuration: the relay starts all the same and offers the wizard.
  UiRelay relay(home.string(), {"--ui", "127.0.0.1:0", "--config", cfg.string()});
  std::string url = relay.url();
  std::string host = "127.0.0.1:" + std::to_string(relay.port);
  auto exchange = rawHttp(relay.port, "GET " + url.substr(url.find("/?")) + " HTTP/1.1\r\nHost: " + host +
                                          "\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(exchange.status, 303);
  std::string cookie = exchange.header("Set-Cookie").substr(0, exchange.header("Set-Cookie").find(';'));
  std::string secret = exchange.header("Location").substr(exchange.header("Location").find('=') + 1);
  auto call = [&](const std::string& name, const std::string& args) {
    auto r = rawHttp(relay.port, "POST /ipc/" + name + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                                     "\r\nCookie: " + cookie + "\r\nX-Orvane-Session: " + secret +
                                     "\r\nContent-Type: application/json\r\nContent-Length: " +
                                     std::to_string(args.size()) + "\r\nConnection: close\r\n\r\n" + args);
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

}  // namespace
}  // namespace orvane::testing
