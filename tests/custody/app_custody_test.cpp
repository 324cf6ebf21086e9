// The desktop program's flows with one key and one agent token, driven
// through the local call endpoint as the page drives them: sign-in, key
// entry, start, pause, resume, statistics, the console link, signing in
// again and quitting; and the request trace file. Afterwards neither
// credential is anywhere but where it belongs.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "page/call_router.h"
#include "page/replies.h"
#include "page/window_face.h"
#include "app/config.h"
#include "app/controller.h"
#include "common/base64.h"
#include "custody_scan.h"
#include "fake_desktop.h"
#include "fake_shell.h"
#include "sim_process.h"
#include "temp_home.h"
#include "wait_scale.h"

namespace orvane::app {
namespace {

using page::kMaxCallBody;
using page::makeMiddleware;

using namespace std::chrono_literals;
using Json = nlohmann::json;
using orvane::testing::CustodyScan;
using orvane::testing::Credentials;
using orvane::testing::httpGet;
using orvane::testing::httpPost;
using testing::eventually;

// Standard error goes to a file for the life of the object: the log lines.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& path) : path_(path) {
    fflush(stderr);
    saved_ = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string restore() {
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
    return testing::readFile(path_);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

class AppCustody : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<orvane::testing::SimProcess>(std::vector<std::string>{"--token", creds_.token});
    ASSERT_EQ(httpPost(sim_->providerUrl() + "/_sim/provider/record", R"({"on":true})").status, 200);
    AppOptions o;
    o.agent.upstreamBase = sim_->providerUrl();
    o.agent.initialDelay = 50ms;
    o.agent.maxDelay = 400ms;
    o.defaultServer = sim_->platformUrl();
    o.legacyServerDomain = "legacy.invalid";
    o.desktop = desktop_;
    app_ = std::make_unique<App>(o);
    app_->startup(&shell_);
    tracePath_ = home_.dir() + "/trace/orvane-bootdiag.log";
    std::filesystem::create_directories(home_.dir() + "/trace");
    handler_ = makeMiddleware(*app_, [](const LocalRequest&) { return LocalResponse{200, {}, "<html>"}; }, tracePath_);
  }
  void TearDown() override {
    app_.reset();
    sim_.reset();
  }

  // One page call; its reply is scanned and returned parsed.
  Json call(const std::string& name, const Json& args = Json::array()) {
    auto r = handler_(LocalRequest{"POST", "/ipc/" + name, {{"content-type", "application/json"}}, args.dump()});
    scan_.clean("reply of " + name, r.body);
    EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    return Json::parse(r.body);
  }
  Json tunnel(const std::string& route, const Json& body) {
    auto r = httpPost(sim_->platformUrl() + "/_sim/tunnel/" + route, body.dump());
    EXPECT_EQ(r.status, 200) << route << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }
  void account(const Json& cfg) {
    ASSERT_EQ(httpPost(sim_->platformUrl() + "/_sim/account/config", cfg.dump()).status, 200);
  }
  bool online() {
    return eventually([&] { return call("GetStatus")["data"]["online"] == true; });
  }
  // A "status" event for the page holds `part`.
  bool statusSaid(const std::string& part) {
    return shell_.waitStatus([&](const agent::Status& s) { return page::statusJson(s).find(part) != std::string::npos; });
  }
  // Everything the flow left behind, scanned.
  void scanEverything(const std::string& log) {
    scan_.clean("log", log);
    for (const auto& s : shell_.statuses()) scan_.clean("status event", page::statusJson(s.status));
    for (const auto& n : shell_.notices()) scan_.clean("notice", n.title + n.subtitle + n.body);
    for (const auto& u : desktop_->opened()) scan_.clean("opened link", u);
    const std::string p = sim_->platformUrl();
    scan_.platform(Json::parse(httpGet(p + "/_sim/tunnel/received").body)["frames"],
                   Json::parse(httpGet(p + "/_sim/tunnel/state").body),
                   Json::parse(httpGet(p + "/_sim/account/state").body));
    scan_.provider(Json::parse(httpGet(sim_->providerUrl() + "/_sim/provider/requests").body)["requests"]);
    scan_.files(home_.dir(), {home_.configFile()}, {logPath_});
    scan_.files("/tmp", {home_.configFile()}, {logPath_});
    scan_.process("self");
  }

  Credentials creds_ = Credentials::fresh("app");
  CustodyScan scan_{creds_};
  testing::TempHome home_;
  std::unique_ptr<orvane::testing::SimProcess> sim_;
  testing::FakeShell shell_;
  std::unique_ptr<App> app_;
  std::string tracePath_;
  std::string logPath_ = home_.dir() + "/stderr.log";
  LocalHandler handler_;
  std::shared_ptr<testing::FakeDesktop> desktop_ = std::make_shared<testing::FakeDesktop>("some copied text");
};

TEST_F(AppCustody, ControllerThroughTheCallEndpoint) {
  StderrCapture capture(logPath_);
  EXPECT_EQ(call("GetInfo")["data"]["configured"], false);
  EXPECT_EQ(call("Login", {"demo", "demo-pass"})["data"], "demo");
  // The clipboard's text goes to the page by design (the page pastes it);
  // the key reaches the controller as the page sends it.
  EXPECT_EQ(call("ReadClipboard")["data"], "some copied text");
  EXPECT_FALSE(call("SaveKey", {"  " + creds_.key + "\n"}).contains("__err"));
  ASSERT_TRUE(online());
  EXPECT_EQ(call("GetInfo")["data"]["has_key"], true);

  // Relays through the desktop's agent.
  for (const char* path : {"/api/paas/v4/sim/sse", "/api/paas/v4/sim/status/401", "/api/paas/v4/sim/broken"}) {
    auto r = tunnel("request", {{"frame", {{"t", "req"}, {"id", path}, {"path", path}}}, {"timeout_ms", orvane::testing::scaledMs(20000)}});
    ASSERT_FALSE(r["frames"].empty()) << path;
  }
  EXPECT_FALSE(call("GetStats").contains("__err"));
  EXPECT_FALSE(call("OpenConsole").contains("__err"));

  // The platform quotes the token back: in a close reason, a reason phrase,
  // and the error bodies of the statistics and the console link.
  tunnel("close", {{"code", 1011}, {"reason", "bye " + creds_.token}});
  ASSERT_TRUE(statusSaid("bye ***"));
  tunnel("config", {{"refuse_status", 403}, {"refuse_reason", "Forbidden " + creds_.token}});
  ASSERT_TRUE(statusSaid("Forbidden ***"));
  tunnel("config", {{"refuse_status", 0}});
  ASSERT_TRUE(online());
  account({{"stats", {{"status", 401}, {"json", {{"error", {{"message", "token " + creds_.token + " revoked"}}}}}}},
           {"device_url", {{"status", 403}, {"json", {{"error", {{"message", "no " + creds_.token}}}}}}}});
  EXPECT_EQ(call("GetStats")["__err"], "token *** revoked");
  EXPECT_EQ(call("OpenConsole")["__err"], "no ***");
  account({{"stats", nullptr}, {"device_url", nullptr}});

  EXPECT_FALSE(call("Pause").contains("__err"));
  EXPECT_EQ(call("GetStatus")["data"]["online"], false);
  EXPECT_FALSE(call("Resume").contains("__err"));
  ASSERT_TRUE(online());

  // Signing in again keeps the key; a failed sign-in quotes nothing either.
  account({{"login", {{"status", 401}, {"json", {{"error", {{"message", "old session " + creds_.token}}}}}}}});
  EXPECT_EQ(call("Login", {"demo", "demo-pass"})["__err"], "old session ***");
  account({{"login", nullptr}});
  EXPECT_EQ(call("Login", {"demo", "demo-pass"})["data"], "demo");
  EXPECT_FALSE(call("RestartAgent").contains("__err"));
  ASSERT_TRUE(online());
  call("GetInfo");
  call("Quit");
  EXPECT_TRUE(eventually([&] {
    auto calls = shell_.calls();
    return std::find(calls.begin(), calls.end(), "quit") != calls.end();
  }));
  app_->shutdown();

  std::string log = capture.restore();
  EXPECT_NE(log.find("[agent]"), std::string::npos) << "no log lines were captured";
  scanEverything(log);
  scan_.expectNoLeak(30);
}

TEST_F(AppCustody, TraceFile) {
  // The page's own requests, and requests that carry a credential in their
  // body or headers but are no call: only method and path reach the trace.
  ASSERT_TRUE(SaveConfig({sim_->platformUrl(), creds_.token, creds_.key, "demo"}));
  const std::vector<std::pair<std::string, std::string>> page = {
      {"GET", "/"}, {"GET", "/index.html"}, {"GET", "/main.js"}, {"GET", "/styles.css"}, {"GET", "/bootdiag/loaded"}};
  std::string traced;
  auto request = [&](LocalRequest r) {
    handler_(r);
    std::string now = testing::readFile(tracePath_);
    scan_.clean("trace after " + r.method + " " + r.path, now);
    traced += now;
  };
  for (const auto& [m, p] : page) request({m, p, {}, ""});
  request({"POST", "/ipc", {{"content-type", "application/json"}}, Json::array({creds_.key}).dump()});
  request({"POST", "/bootdiag/step2", {{"authorization", "Bearer " + creds_.token}}, creds_.key});
  request({"GET", "/index.html", {{"cookie", "k=" + creds_.key}}, ""});
  // Calls are never traced, whatever they carry.
  call("SaveKey", {creds_.key});
  ASSERT_TRUE(online());
  call("GetStatus");
  call("Pause");
  EXPECT_NE(traced.find("GET /index.html"), std::string::npos);
  EXPECT_EQ(testing::readFile(tracePath_).find("/ipc/"), std::string::npos);
  app_.reset();  // the agent has said everything it will say
  scanEverything("");
  scan_.expectNoLeak(10);
}

}  // namespace
}  // namespace orvane::app
