// What differs between the two faces of the page host, and what both share:
// the console link, the methods a browser may use, the slow calls, the
// answer to a handler that throws, and the content types.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/config.h"
#include "fake_desktop.h"
#include "fake_shell.h"
#include "page/browser_face.h"
#include "page/call_router.h"
#include "page/page_files.h"
#include "page/window_face.h"
#include "sim_process.h"
#include "temp_home.h"

namespace orvane::page {
namespace {

using app::LocalRequest;
using app::LocalResponse;

std::string header(const LocalResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return {};
}

class Faces : public ::testing::Test {
 protected:
  void SetUp() override {
    app::AppOptions o;
    o.defaultServer = "http://127.0.0.1:1";
    o.desktop = desktop_;
    app_ = std::make_unique<app::App>(o);
    app_->startup(&shell_);
    window_ = makeMiddleware(*app_, [](const LocalRequest&) { return LocalResponse{200, {}, "page"}; },
                             home_.dir() + "/trace.log");
  }
  LocalResponse browser(const std::string& method, const std::string& path, const std::string& body = "") {
    return serveBrowser(*app_, LocalRequest{method, path, {}, body});
  }

  app::testing::TempHome home_;
  app::testing::FakeShell shell_;
  std::shared_ptr<app::testing::FakeDesktop> desktop_ = std::make_shared<app::testing::FakeDesktop>("clip");
  std::unique_ptr<app::App> app_;
  app::LocalHandler window_;
};

// The window opens the link on this machine and answers no data; the
// browser opens nothing here and gets the link as the reply's data.
TEST_F(Faces, ConsoleLinkIsOpenedByTheWindowAndReturnedToTheBrowser) {
  orvane::testing::SimProcess sim;
  ASSERT_TRUE(app::SaveConfig({sim.platformUrl(), "agent-token-demo", "sk", "demo"}));
  LocalResponse w = window_(LocalRequest{"POST", "/ipc/OpenConsole", {}, "[]"});
  EXPECT_EQ(w.body, "{\"data\":null}\n");
  ASSERT_EQ(desktop_->opened().size(), 1u);
  EXPECT_EQ(desktop_->opened()[0].rfind(sim.platformUrl() + "/console", 0), 0u) << desktop_->opened()[0];

  LocalResponse b = browser("POST", "/ipc/OpenConsole", "[]");
  ASSERT_EQ(b.status, 200);
  EXPECT_EQ(b.body.rfind("{\"data\":\"" + sim.platformUrl() + "/console", 0), 0u) << b.body;
  EXPECT_EQ(desktop_->opened().size(), 1u);

  // A failure reads alike in both faces.
  ASSERT_TRUE(app::SaveConfig({sim.platformUrl(), "", "", ""}));
  EXPECT_EQ(window_(LocalRequest{"POST", "/ipc/OpenConsole", {}, ""}).body, "{\"__err\":\"请先完成登录\",\"data\":null}\n");
  EXPECT_EQ(browser("POST", "/ipc/OpenConsole").body, "{\"__err\":\"请先完成登录\",\"data\":null}\n");
}

// The window answers any method alike; the browser runs a call only for
// POST and serves files only for GET and HEAD.
TEST_F(Faces, BrowserRunsCallsOnlyForPost) {
  struct Case {
    const char* method;
    const char* path;
    int windowStatus, browserStatus;
  };
  const Case cases[] = {
      {"GET", "/ipc/Quit", 200, 405},     {"PATCH", "/ipc/Quit", 200, 405}, {"OPTIONS", "/ipc/Quit", 200, 405},
      {"HEAD", "/ipc/Quit", 200, 405},    {"PUT", "/ipc/Pause", 200, 405},  {"POST", "/", 200, 405},
      {"DELETE", "/main.js", 200, 405},   {"GET", "/", 200, 200},           {"HEAD", "/styles.css", 200, 200},
      {"GET", "/nope.js", 200, 404},
  };
  for (const auto& c : cases) {
    LocalResponse b = browser(c.method, c.path);
    EXPECT_EQ(b.status, c.browserStatus) << c.method << " " << c.path;
    EXPECT_EQ(header(b, "X-Frame-Options"), "DENY") << c.method << " " << c.path;
    EXPECT_EQ(header(b, "Cache-Control"), "no-store") << c.method << " " << c.path;
    if (c.browserStatus == 405) {
      EXPECT_EQ(b.body, "") << c.method << " " << c.path;
      EXPECT_EQ(header(b, "Allow"), isCall(c.path) ? "POST" : "GET, HEAD") << c.method << " " << c.path;
    }
  }
  // None of the refused calls ran: the browser face never quit.
  for (const auto& call : shell_.calls()) EXPECT_NE(call, "quit");
  for (const auto& c : cases) {
    if (isCall(c.path) && std::string(c.path) != "/ipc/Quit") {
      EXPECT_EQ(window_(LocalRequest{c.method, c.path, {}, ""}).status, c.windowStatus) << c.method << " " << c.path;
    }
  }
  EXPECT_EQ(browser("POST", "/ipc/GetStatus", "[]").status, 200);
}

TEST(PageHost, SlowCallsAreSignInAndTheConsoleLink) {
  for (const char* p : {"/ipc/Login", "/ipc/OpenConsole"}) EXPECT_TRUE(isSlowCall(p)) << p;
  for (const char* p : {"/ipc/GetStatus", "/ipc/Pause", "/ipc/Quit", "/ipc/Resume", "/ipc/Login/", "/ipc/login", "/"})
    EXPECT_FALSE(isSlowCall(p)) << p;
  for (const char* p : {"/ipc/x", "/ipc/GetInfo/"}) EXPECT_TRUE(isCall(p)) << p;
  for (const char* p : {"/ipc/", "/ipc", "/IPC/GetInfo", "/x/ipc/GetInfo", ""}) EXPECT_FALSE(isCall(p)) << p;
}

TEST(PageHost, AHandlerThatThrowsIsAnswered500) {
  const LocalRequest req{"POST", "/ipc/GetInfo", {}, "[]"};
  std::vector<app::LocalHandler> throwing = {
      [](const LocalRequest&) -> LocalResponse { throw std::runtime_error("boom"); },
      [](const LocalRequest&) -> LocalResponse { throw 42; },
  };
  for (const auto& h : throwing) {
    LocalResponse r = answerGuarded(h, req);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"__err":"internal error"})");
    EXPECT_EQ(header(r, "Content-Type"), "application/json; charset=utf-8");
  }
  LocalResponse fine = answerGuarded([](const LocalRequest&) { return LocalResponse{201, {}, "ok"}; }, req);
  EXPECT_EQ(fine.status, 201);
  EXPECT_EQ(fine.body, "ok");
}

TEST(PageHost, ContentTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"},      {"main.js", "text/javascript; charset=utf-8"},
      {"styles.css", "text/css; charset=utf-8"},       {"icon.svg", "image/svg+xml"},
      {"logo.png", "image/png"},                       {"figures.json", "application/json; charset=utf-8"},
      {"README", "application/octet-stream"},          {"page.html.bak", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(contentType(name), type) << name;
}

// No inline script runs in either face: the page carries its own policy (the
// window has no other), the browser face repeats it as a header, and the
// page's markup has no handler attributes that such a policy would refuse.
TEST_F(Faces, NeitherFaceAllowsInlineScript) {
  const PageFile* index = findPageFile("index.html");
  ASSERT_NE(index, nullptr);
  std::string html(index->bytes);
  const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  auto at = html.find(meta);
  ASSERT_NE(at, std::string::npos);
  std::string pagePolicy = html.substr(at + meta.size(), html.find('"', at + meta.size()) - at - meta.size());
  std::string headerPolicy = header(browser("GET", "/"), "Content-Security-Policy");
  for (const std::string& policy : {pagePolicy, headerPolicy}) {
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("style-src 'self'"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos) << policy;
  }
  for (const char* handler : {" onclick=", " onload=", " onerror=", " oninput=", " onsubmit=", "javascript:"})
    EXPECT_EQ(html.find(handler), std::string::npos) << handler;
  EXPECT_EQ(html.find("<script>"), std::string::npos) << "an inline script element";
  EXPECT_EQ(html.find(" style=\""), std::string::npos) << "an inline style";
}

}  // namespace
}  // namespace orvane::page
