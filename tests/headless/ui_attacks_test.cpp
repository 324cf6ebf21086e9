// The dashboard against another page of this machine (served from another
// port of 127.0.0.1, which browsers treat as the same site and send the
// dashboard's cookie to) and against a local process without the token. Each
// row is one attack in raw HTTP, as a browser or a process would send it;
// none of them may run a call.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <filesystem>

#include "app/config.h"
#include "fake_shell.h"
#include "headless/ui_server.h"
#include "hostile_crowd.h"
#include "raw_http.h"
#include "started_text.h"

namespace orvane::headless {
namespace {

namespace fs = std::filesystem;
using testing::RawReply;
using testing::closedByServer;
using testing::connectLoopback;
using testing::rawHttp;

const std::string kToken = "00112233445566778899aabbccddeeff";

class Attacks : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvane-attacks-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    app::setConfigPath((dir_ / "desktop.json").string());
    // Signed in, no key yet: a SaveKey that got through would be seen in the file.
    ASSERT_TRUE(app::SaveConfig({"http://127.0.0.1:1", "agent-token", "", "demo"}));
    app_ = std::make_unique<app::App>(browserAppOptions({}));
    app_->startup(&shell_);
    // A head deadline long enough that a test thread held up on a loaded
    // machine between connecting and sending never meets it by accident.
    server_ = startServer(8, std::chrono::seconds(2));
    ASSERT_TRUE(server_);
    port_ = server_->port();
    host_ = "127.0.0.1:" + std::to_string(port_);
    RawReply r = get("/?token=" + kToken, {});
    ASSERT_EQ(r.status, 303);
    cookie_ = r.header("Set-Cookie").substr(0, r.header("Set-Cookie").find(';'));
    secret_ = r.header("Location").substr(r.header("Location").find('=') + 1);
  }
  void TearDown() override {
    server_.reset();
    app_.reset();
    app::setConfigPath("");
    fs::remove_all(dir_);
  }

  // A dashboard server on a loopback port of the kernel's choice, for this
  // fixture's app and token.
  std::unique_ptr<UiServer> startServer(std::size_t maxConnections, std::chrono::milliseconds headTimeout) {
    UiGateOptions gate;
    gate.address = *parseListenAddress("127.0.0.1:0");
    gate.token = kToken;
    HttpServerOptions http;
    http.maxConnections = maxConnections;
    http.headTimeout = headTimeout;
    auto server = UiServer::start(*app_, gate, http);
    EXPECT_TRUE(server) << whyNot(server);
    return server ? std::move(*server) : nullptr;
  }

  RawReply get(const std::string& target, const std::string& extra) {
    return rawHttp(port_, "GET " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + extra + "Connection: close\r\n\r\n");
  }
  // What the page's own fetch sends with a call, less the lines in `drop`.
  std::string pageCallHeaders() const {
    return "Cookie: " + cookie_ + "\r\nOrigin: http://" + host_ +
           "\r\nContent-Type: application/json\r\nSec-Fetch-Site: same-origin\r\nX-Orvane-Session: " + secret_ + "\r\n";
  }
  RawReply post(const std::string& target, const std::string& headers, const std::string& body) {
    return rawHttp(port_, "POST " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + headers +
                              "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  void expectNothingRan() {
    for (const auto& c : shell_.calls()) EXPECT_NE(c, "quit");
    EXPECT_EQ(app::LoadConfigAsRead().OfficialKey, "");
    EXPECT_EQ(get("/", "Cookie: " + cookie_ + "\r\n").status, 200);  // still serving
  }

  fs::path dir_;
  app::testing::FakeShell shell_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<UiServer> server_;
  unsigned short port_ = 0;
  std::string host_, cookie_, secret_;
};

TEST_F(Attacks, NoOtherPageOrProcessCanRunACall) {
  const std::string cookie = "Cookie: " + cookie_ + "\r\n";
  const std::string otherPort = "Origin: http://127.0.0.1:1\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string session = "X-Orvane-Session: " + secret_ + "\r\n";
  const std::string ownOrigin = "Origin: http://" + host_ + "\r\n";
  struct Case {
    const char* name;
    std::string request;  // the request line and headers up to the Host line's end are added
    int status;
  };
  auto req = [&](const std::string& method, const std::string& target, const std::string& headers,
                 const std::string& body = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + headers +
           (body.empty() && method != "POST" ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
           "Connection: close\r\n\r\n" + body;
  };
  const std::string keyBody = R"(["sk-attacker"])";
  const Case cases[] = {
      // An <img> (or a link, or a GET form) on another local page: the cookie rides along.
      {"img GET /ipc/Quit", req("GET", "/ipc/Quit", cookie + "Sec-Fetch-Site: same-site\r\n"), 405},
      {"PATCH /ipc/Quit", req("PATCH", "/ipc/Quit", cookie + ownOrigin + json + session, "[]"), 405},
      {"OPTIONS /ipc/Quit", req("OPTIONS", "/ipc/Quit", cookie + session), 405},
      {"HEAD /ipc/Quit", req("HEAD", "/ipc/Quit", cookie + session), 405},
      // A text/plain form post from another port: same-site, cookie sent, Origin of the other port.
      {"form post, other port", req("POST", "/ipc/SaveKey", cookie + otherPort + "Content-Type: text/plain\r\n", keyBody),
       403},
      // The same without Origin (older browsers, or a process).
      {"text/plain, no Origin", req("POST", "/ipc/SaveKey", cookie + "Content-Type: text/plain\r\n", keyBody), 403},
      {"no-cors fetch, other port",
       req("POST", "/ipc/Pause", cookie + otherPort + "Content-Type: text/plain;charset=UTF-8\r\nSec-Fetch-Site: same-site\r\n",
           "[]"),
       403},
      // A server on another port that received the cookie replays it with every header it can forge.
      {"replayed cookie, forged Origin", req("POST", "/ipc/OpenConsole", cookie + ownOrigin + json, "[]"), 403},
      {"replayed cookie, forged everything but the secret",
       req("POST", "/ipc/SaveKey", cookie + ownOrigin + json + "Sec-Fetch-Site: same-origin\r\n", keyBody), 403},
      {"wrong secret", req("POST", "/ipc/Quit", cookie + ownOrigin + json + "X-Orvane-Session: " + std::string(32, '0') + "\r\n", "[]"),
       403},
      {"secret without the cookie", req("POST", "/ipc/Quit", ownOrigin + json + session, "[]"), 403},
      {"secret, cookie, no Origin and no Sec-Fetch-Site", req("POST", "/ipc/Quit", cookie + json + session, "[]"), 403},
      {"same-site fetch metadata", req("POST", "/ipc/Quit", cookie + json + session + "Sec-Fetch-Site: same-site\r\n", "[]"),
       403},
      {"right secret, JSON as text/plain", req("POST", "/ipc/Quit", cookie + ownOrigin + "Content-Type: text/plain\r\n" + session, "[]"),
       403},
      // The gate and the router read one decoded path.
      {"escaped call with the token", req("GET", "/%69pc/Quit?token=" + kToken, ""), 405},
      {"escaped call posted with the token", req("POST", "/%69pc/Quit?token=" + kToken, json, "[]"), 403},
      {"malformed escape", req("GET", "/%zzpc/Quit?token=" + kToken, ""), 400},
      {"escaped NUL", req("GET", "/ipc/Quit%00?token=" + kToken, ""), 400},
      // Two Host headers, the good one first.
      {"two Host headers", "POST /ipc/Quit HTTP/1.1\r\nHost: " + host_ + "\r\nHost: evil.example\r\n" + cookie + ownOrigin +
                               json + session + "Content-Length: 2\r\nConnection: close\r\n\r\n[]",
       400},
  };
  for (const auto& c : cases) {
    RawReply r = rawHttp(port_, c.request);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.raw.substr(0, 300);
    EXPECT_EQ(r.body, "") << c.name;
    EXPECT_FALSE(r.has("Access-Control-")) << c.name;
  }
  expectNothingRan();
  // The page's own call goes through.
  RawReply own = post("/ipc/GetStatus", pageCallHeaders(), "[]");
  EXPECT_EQ(own.status, 200) << own.raw;
}

TEST_F(Attacks, TokenExchangeStaysOnThisSite) {
  for (const char* target : {"//evil.example/?token=", "/%2F%2Fevil.example/?token=", "/%5Cevil.example?token="}) {
    RawReply r = get(target + kToken, "");
    ASSERT_EQ(r.status, 303) << target;
    EXPECT_EQ(r.header("Location").rfind("/#orvane-session=", 0), 0u) << target << " -> " << r.header("Location");
  }
}

TEST_F(Attacks, HeadGivesTheLengthGetWould) {
  const std::string cookie = "Cookie: " + cookie_ + "\r\n";
  RawReply whole = get("/", cookie);
  ASSERT_EQ(whole.status, 200);
  RawReply head = rawHttp(port_, "HEAD / HTTP/1.1\r\nHost: " + host_ + "\r\n" + cookie + "Connection: close\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(whole.body.size()));
  EXPECT_EQ(head.body, "");
}

// Connections that never send a request neither stay nor keep the user out.
TEST_F(Attacks, IdleConnectionsCannotLockTheUserOut) {
  // A server whose head deadline never comes in this test: room is made by
  // closing the oldest connection that has not sent a request.
  auto patient = startServer(4, std::chrono::hours(1));
  ASSERT_TRUE(patient);
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(connectLoopback(patient->port()));
  const std::string host = "127.0.0.1:" + std::to_string(patient->port());
  for (int i = 0; i < 3; ++i) {
    // Full again: the closed connection and the last request left room.
    if (i > 0) idle.push_back(connectLoopback(patient->port()));
    RawReply r = rawHttp(patient->port(), "GET /?token=" + kToken + " HTTP/1.1\r\nHost: " + host +
                                              "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 303) << i;
    EXPECT_TRUE(closedByServer(idle[static_cast<std::size_t>(i)])) << i;
  }
  for (int fd : idle) close(fd);

  // Here every idle connection is closed once its head deadline passes, and
  // so is one that sends its head too slowly.
  int quiet = connectLoopback(port_);
  int slow = connectLoopback(port_);
  std::string part = "GET / HTTP/1.1\r\nHost: " + host_ + "\r\n";
  ASSERT_EQ(send(slow, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  EXPECT_TRUE(closedByServer(quiet));
  EXPECT_TRUE(closedByServer(slow));
  close(quiet);
  close(slow);
  expectNothingRan();
}

TEST_F(Attacks, ATossedCookieIsRenewedOnlyByThePage) {
  // Another local server replaced the cookie ("x") or deleted it (none).
  const std::string name = cookie_.substr(0, cookie_.find('='));
  const std::string tossed = "Cookie: " + name + "=x\r\n";
  const std::string ownOrigin = "Origin: http://" + host_ + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string secret = "X-Orvane-Session: " + secret_ + "\r\n";
  struct Case {
    const char* name;
    std::string method, target, headers;
    int status;
  };
  const Case cases[] = {
      // The page renews its cookie with the secret, as it makes a call.
      {"renewed by the page, cookie replaced", "POST", "/session", tossed + ownOrigin + json + secret, 204},
      {"renewed by the page, cookie deleted", "POST", "/session", ownOrigin + json + secret, 204},
      {"renewed, no Origin but same-origin metadata", "POST", "/session",
       json + secret + "Sec-Fetch-Site: same-origin\r\n", 204},
      {"renewal from another port's page", "POST", "/session", "Origin: http://127.0.0.1:1\r\n" + json + secret, 403},
      {"renewal with same-site metadata", "POST", "/session", json + secret + "Sec-Fetch-Site: same-site\r\n", 403},
      {"renewal without Origin or metadata", "POST", "/session", json + secret, 403},
      {"renewal with a wrong secret", "POST", "/session",
       ownOrigin + json + "X-Orvane-Session: " + std::string(32, '0') + "\r\n", 403},
      {"renewal without the secret", "POST", "/session", ownOrigin + json, 403},
      {"renewal as a form post", "POST", "/session", ownOrigin + "Content-Type: text/plain\r\n" + secret, 403},
      {"renewal by GET", "GET", "/session", ownOrigin + secret, 405},
      // A reload and the page's own files load without a good cookie; no
      // other page can load them so (an iframe, a script tag elsewhere).
      {"reload", "GET", "/", tossed + "Sec-Fetch-Site: none\r\n", 200},
      {"the page's script", "GET", "/main.js", "Sec-Fetch-Site: same-origin\r\n", 200},
      {"another port's iframe", "GET", "/", tossed + "Sec-Fetch-Site: same-site\r\n", 403},
      {"another site's iframe", "GET", "/", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"no fetch metadata", "GET", "/", tossed, 403},
      {"a wrong token", "GET", "/?token=" + std::string(32, '0'), "Sec-Fetch-Site: none\r\n", 403},
      // Calls still need the cookie.
      {"a call with the replaced cookie", "POST", "/ipc/GetStatus", tossed + ownOrigin + json + secret, 403},
  };
  for (const auto& c : cases) {
    RawReply r = rawHttp(port_, c.method + " " + c.target + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + c.headers +
                                    (c.method == "POST" ? "Content-Length: 2\r\n" : "") + "Connection: close\r\n\r\n" +
                                    (c.method == "POST" ? "{}" : ""));
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.raw.substr(0, 300);
    EXPECT_FALSE(r.has("Access-Control-")) << c.name;
    if (c.status != 204) {
      EXPECT_EQ(r.header("Set-Cookie"), "") << c.name;
      continue;
    }
    // The session's own cookie again, good for the rest of the session.
    const std::string renewed = r.header("Set-Cookie");
    EXPECT_EQ(renewed.rfind(cookie_ + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=", 0), 0u) << renewed;
    EXPECT_EQ(post("/ipc/GetStatus", pageCallHeaders(), "[]").status, 200) << c.name;
  }
  expectNothingRan();
}

TEST_F(Attacks, HostileConnectionsCannotHoldTheDashboardShut) {
  // Many times the server's eight slots, in every phase of a request.
  testing::HostileCrowd crowd(port_, host_, 200);
  ASSERT_EQ(crowd.opened(), 200u);
  EXPECT_EQ(get("/", "Cookie: " + cookie_ + "\r\n").status, 200);
  EXPECT_EQ(post("/ipc/GetStatus", pageCallHeaders(), "[]").status, 200);
  expectNothingRan();
}

}  // namespace
}  // namespace orvane::headless
