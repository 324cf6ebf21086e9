// The dashboard over plain HTTP: who gets in, what is refused, and that the
// page and the calls behind the gate are the app's own.
#include "headless/ui_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/config.h"
#include "page/page_files.h"
#include "raw_http.h"
#include "sim_process.h"
#include "started_text.h"

namespace orvane::headless {
namespace {

namespace fs = std::filesystem;
using testing::RawReply;
using testing::rawHttp;

// Fixed, so the tests can build the sign-in URL themselves and derive near misses from it, such as
// its first 31 characters.
const std::string kToken = "00112233445566778899aabbccddeeff";

// Starts a real server on a loopback port for each test, with its own config directory and a clock
// the test moves by hand. Requests go out as raw HTTP text, so a test controls every header, even
// ones a normal client would insist on.
class Ui : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so it needs a writable buffer and leaves the final
    // directory name in tmpl.
    std::string tmpl = (fs::temp_directory_path() / "orvane-ui-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Set before the App is built, so settings are read from and written to the fresh directory
    // and not the user's own file. The expected "configured":false in GetInfo rests on that
    // directory being empty.
    app::setConfigPath((dir_ / "desktop.json").string());
    app_ = std::make_unique<app::App>(browserAppOptions({}));
    UiGateOptions gate;
    // Port 0 lets the system pick a free one. The real number is known only after start, which is
    // why port_ and host_ are filled in at the end.
    gate.address = *parseListenAddress("127.0.0.1:0");
    gate.token = kToken;
    gate.sessionLifetime = std::chrono::seconds(3600);
    // The gate's time is clock_ in seconds, so a test can age a session by an hour without
    // waiting. The lambda captures the fixture, so the server must be gone before the fixture is.
    gate.now = [this] { return std::chrono::steady_clock::time_point() + std::chrono::seconds(clock_.load()); };
    HttpServerOptions http;
    // Small limits keep the oversized requests in HeadsAndBodiesAreBounded cheap to build: 4096
    // bytes of head, 65536 bytes of body. Changing either means changing the sizes sent there.
    http.headLimit = 4096;
    http.bodyLimit = 64 * 1024;
    auto started = UiServer::start(*app_, gate, http);
    ASSERT_TRUE(started) << whyNot(started);
    server_ = std::move(*started);
    port_ = server_->port();
    host_ = "127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    // The server was started on a reference to *app_, so it has to go first. The directory is
    // removed last, once nothing here points the config path into it.
    server_.reset();
    app_.reset();
    app::setConfigPath("");
    fs::remove_all(dir_);
  }

  // Filled by position in the tests, so the order of the fields matters. A plain {} for host means
  // nullopt, the listening address, while "" sends no Host line at all.
  struct Req {
    std::string method = "GET";
    std::string target = "/";
    std::optional<std::string> host = std::nullopt;  // default: the listening address; "" leaves it out
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::string body = {};
  };
  // Writes the request by hand and passes it to rawHttp. Headers are copied as given, with no
  // checks, so refused values such as a foreign Host or Origin reach the server unchanged.
  RawReply send(const Req& q) {
    std::string s = q.method + " " + q.target + " HTTP/1.1\r\n";
    std::string host = q.host.value_or(host_);
    if (!host.empty()) s += "Host: " + host + "\r\n";
    for (const auto& [n, v] : q.headers) s += n + ": " + v + "\r\n";
    // A POST states its length even when the body is empty, as "Content-Length: 0". Other methods
    // do so only when they carry a body.
    if (!q.body.empty() || q.method == "POST") s += "Content-Length: " + std::to_string(q.body.size()) + "\r\n";
    s += "Connection: close\r\n\r\n" + q.body;
    return rawHttp(port_, s);
  }
  // Exchanges the token for a session cookie ("name=value"); keeps the
  // session's call secret, which the page reads from the fragment.
  std::string signIn() {
    // The check below is EXPECT and not ASSERT because a fatal gtest assertion can't be used in a
    // function that returns a value.
    RawReply r = send({"GET", "/?token=" + kToken});
    EXPECT_EQ(r.status, 303);
    std::string location = r.header("Location");
    // 16 is the length of "#orvane-session=", so what stays is the secret alone. Each sign-in
    // overwrites secret_, so callHeaders pairs a cookie with the right secret only for the latest
    // session.
    secret_ = location.substr(location.find("#orvane-session=") + 16);
    std::string c = r.header("Set-Cookie");
    // Keeps the part before the first ';', since a browser sends back only name=value and not the
    // attributes.
    return c.substr(0, c.find(';'));
  }
  std::string origin() const { return "http://" + host_; }
  // What the page's fetch sends with a call.
  std::vector<std::pair<std::string, std::string>> callHeaders(const std::string& cookie) const {
    return {{"Cookie", cookie}, {"Origin", origin()}, {"Content-Type", "application/json"}, {"X-Orvane-Session", secret_}};
  }

  fs::path dir_;
  // Atomic, because the gate may read it on a server thread while the test thread moves it
  // forward.
  std::atomic<long> clock_{1000};
  std::unique_ptr<app::App> app_;
  std::unique_ptr<UiServer> server_;
  unsigned short port_ = 0;
  std::string host_;
  std::string secret_;
};

// Follows the exchange itself: a right token in the query is answered by a redirect that carries
// two separate 32-character values, one in the cookie and one in the fragment.
TEST_F(Ui, TokenIsExchangedForAStrictHttpOnlyCookie) {
  EXPECT_EQ(server_->url(), "http://" + host_ + "/?token=" + kToken);
  RawReply r = send({"GET", "/?token=" + kToken});
  ASSERT_EQ(r.status, 303);
  // The token leaves the address bar; the call secret rides in the fragment,
  // which the browser never sends to a server.
  std::string location = r.header("Location");
  // rfind with position 0 can match only at the very start, so this is a starts-with check. The
  // prefix is 17 characters long, hence the substr(17) that follows.
  ASSERT_EQ(location.rfind("/#orvane-session=", 0), 0u) << location;
  std::string secret = location.substr(17);
  EXPECT_EQ(secret.size(), 32u);
  std::string cookie = r.header("Set-Cookie");
  // The port is part of the cookie's name. Browsers don't keep cookies apart by port, so two
  // servers on one host would otherwise overwrite each other's session.
  EXPECT_EQ(cookie.rfind("orvane_ui_" + std::to_string(port_) + "=", 0), 0u) << cookie;
  for (const char* attr : {"; HttpOnly", "; SameSite=Strict", "; Path=/"})
    EXPECT_NE(cookie.find(attr), std::string::npos) << attr;
  // Cuts out what lies between the first '=' and the first ';'. In "k=abc; Path=/" these are at 1
  // and 5, which gives a length of 5 - 1 - 1 = 3.
  std::string value = cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);
  EXPECT_EQ(value.size(), 32u);
  EXPECT_EQ(cookie.find(kToken), std::string::npos);  // the cookie is not the token
  EXPECT_EQ(cookie.find(secret), std::string::npos);  // nor the call secret

  // Signing in on a deeper path leads back to that path, with the token gone from the query.
  RawReply deep = send({"GET", "/main.js?token=" + kToken});
  EXPECT_EQ(deep.status, 303);
  EXPECT_EQ(deep.header("Location").rfind("/main.js#orvane-session=", 0), 0u) << deep.header("Location");
  // Every exchange hands out a session of its own.
  EXPECT_NE(deep.header("Set-Cookie"), cookie);
}

TEST_F(Ui, WithTheCookieThePageAndTheCallsAreTheAppsOwn) {
  std::string cookie = signIn();
  for (const char* name : {"index.html", "main.js", "styles.css"}) {
    // index.html is asked for as "/", the other files by their own names.
    RawReply r = send({"GET", std::string("/") + (std::string(name) == "index.html" ? "" : name), {}, {{"Cookie", cookie}}});
    ASSERT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.body, page::findPageFile(name)->bytes) << name;
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_NE(r.header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
    // Without these headers a browser won't let a script from another origin read the reply.
    EXPECT_FALSE(r.has("Access-Control-"));
  }
  // Calls from the page: the browser names the origin by Origin, or by
  // Sec-Fetch-Site alone.
  for (bool withOrigin : {true, false}) {
    Req q{"POST", "/ipc/GetInfo", std::nullopt, callHeaders(cookie), "[]"};
    if (!withOrigin) {
      std::erase_if(q.headers, [](const auto& h) { return h.first == "Origin"; });
      q.headers.emplace_back("Sec-Fetch-Site", "same-origin");
    }
    RawReply r = send(q);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"data\":{\"configured\":false,\"server\":\"" + std::string(settings::kDefaultServer) +
                          "\",\"has_key\":false}}\n");
  }
  // The call endpoint's own refusals pass through unchanged.
  RawReply unknown = send({"POST", "/ipc/IsConfigured", std::nullopt, callHeaders(cookie), "[]"});
  // A 404 and not a 403: the request got past the gate, and the call endpoint itself turned the
  // name down.
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"__err":"unknown method"})");
  // This machine's clipboard is never read for a browser.
  RawReply clip = send({"POST", "/ipc/ReadClipboard", std::nullopt, callHeaders(cookie), "[]"});
  EXPECT_EQ(clip.body, "{\"data\":\"\"}\n");
  // In a browser the page tells the user that closing it stops nothing.
  EXPECT_NE(page::findPageFile("index.html")->bytes.find("关掉这个页面不影响出租"), std::string_view::npos);
  // localhost names the same loopback server.
  EXPECT_EQ(send({"GET", "/", "localhost:" + std::to_string(port_), {{"Cookie", cookie}}}).status, 200);
}

// Whatever the reason, the refusal looks the same, so a caller can't tell a wrong token from a
// wrong Host. A live session is opened first, so the Host cases fail on Host alone: the same
// cookie with the right Host gets 200 at the end.
TEST_F(Ui, RefusalsAreABare403) {
  std::string cookie = signIn();
  // The value of the live session. One case sends it under the name for port 1, where it must
  // count for nothing.
  std::string cookieValue = cookie.substr(cookie.find('=') + 1);
  const std::string port = std::to_string(port_);
  struct Case {
    const char* name;
    Req req;
  };
  // The last case sends 200000 bytes, well over the 65536 limit, and still expects 403 and not
  // 413: without a session the gate's answer comes before any word about size.
  const Case cases[] = {
      {"no token, no cookie", {"GET", "/"}},
      {"no token, a call", {"POST", "/ipc/GetInfo", std::nullopt, {{"Origin", origin()}}, "[]"}},
      {"wrong token", {"GET", "/?token=ffffffffffffffffffffffffffffffff"}},
      {"token cut short", {"GET", "/?token=" + kToken.substr(0, 31)}},
      {"empty token", {"GET", "/?token="}},
      {"token on a call", {"POST", "/ipc/GetInfo?token=" + kToken, std::nullopt, {{"Origin", origin()}}, "[]"}},
      {"token with a POST", {"POST", "/?token=" + kToken, std::nullopt, {}, ""}},
      {"made-up cookie", {"GET", "/", std::nullopt, {{"Cookie", "orvane_ui_" + port + "=" + std::string(32, 'a')}}}},
      {"another relay's cookie", {"GET", "/", std::nullopt, {{"Cookie", "orvane_ui_1=" + cookieValue}}}},
      {"foreign Host", {"GET", "/", "evil.example:" + port, {{"Cookie", cookie}}}},
      {"foreign Host, right token", {"GET", "/?token=" + kToken, "rebind.evil.example:" + port}},
      {"Host with another port", {"GET", "/", "127.0.0.1:1", {{"Cookie", cookie}}}},
      {"no Host", {"GET", "/", "", {{"Cookie", cookie}}}},
      {"foreign Origin", {"POST", "/ipc/GetInfo", std::nullopt, {{"Cookie", cookie}, {"Origin", "http://evil.example"}}, "[]"}},
      {"Origin with another port",
       {"POST", "/ipc/Quit", std::nullopt, {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}}, "[]"}},
      {"opaque Origin", {"POST", "/ipc/GetInfo", std::nullopt, {{"Cookie", cookie}, {"Origin", "null"}}, "[]"}},
      {"https Origin", {"POST", "/ipc/GetInfo", std::nullopt, {{"Cookie", cookie}, {"Origin", "https://" + host_}}, "[]"}},
      {"preflight", {"OPTIONS", "/ipc/GetInfo", std::nullopt,
                     {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}}}},
      {"no cookie, big body", {"POST", "/ipc/SaveKey", std::nullopt, {{"Origin", origin()}}, std::string(200000, 'x')}},
  };
  for (const auto& c : cases) {
    RawReply r = send(c.req);
    EXPECT_EQ(r.status, 403) << c.name << "\n[" << r.raw.substr(0, 300) << "]" << r.raw.size();
    EXPECT_EQ(r.body, "") << c.name;
    // Matters most for the foreign Host with the right token: a refused exchange must not hand out
    // a session.
    EXPECT_EQ(r.header("Set-Cookie"), "") << c.name;
    EXPECT_FALSE(r.has("Access-Control-")) << c.name;
    EXPECT_EQ(r.header("Content-Type"), "") << c.name;
  }
  // The quit call above was refused: the server still answers.
  EXPECT_EQ(send({"GET", "/", std::nullopt, {{"Cookie", cookie}}}).status, 200);
}

// The session opens at second 1000 with a lifetime of 3600. At 4599 it is 3599 seconds old and
// still good; at 4601 it is over. The request at 4599 doesn't extend it, so age counts from
// sign-in and not from last use.
TEST_F(Ui, SessionsExpire) {
  std::string cookie = signIn();
  EXPECT_EQ(send({"GET", "/", std::nullopt, {{"Cookie", cookie}}}).status, 200);
  clock_ += 3599;
  // The session cookie must also be found between other cookies in the same header.
  EXPECT_EQ(send({"GET", "/", std::nullopt, {{"Cookie", "a=b; " + cookie + "; c=d"}}}).status, 200);
  clock_ += 2;
  RawReply r = send({"GET", "/", std::nullopt, {{"Cookie", cookie}}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "");
  // The printed URL still lets the same user in again.
  EXPECT_EQ(send({"GET", "/", std::nullopt, {{"Cookie", signIn()}}}).status, 200);
}

TEST_F(Ui, HeadsAndBodiesAreBounded) {
  // Signed in, so that the refusals below come from the limits and not from the gate's 403.
  std::string cookie = signIn();
  RawReply head = send({"GET", "/", std::nullopt, {{"Cookie", cookie}, {"X-Filler", std::string(5000, 'h')}}});
  EXPECT_EQ(head.status, 431);
  EXPECT_EQ(head.body, "");
  // The request line counts towards the head limit too, so an overlong path gets 431 like an
  // overlong header.
  RawReply longTarget = send({"GET", "/" + std::string(5000, 'p'), std::nullopt, {{"Cookie", cookie}}});
  EXPECT_EQ(longTarget.status, 431);
  RawReply body = send({"POST", "/ipc/SaveKey", std::nullopt, callHeaders(cookie),
                        "[\"" + std::string(70 * 1024, 'k') + "\"]"});
  EXPECT_EQ(body.status, 413);
  EXPECT_EQ(body.body, "");
  // Chunked, so the length is found out only while reading.
  std::string chunked = "POST /ipc/SaveKey HTTP/1.1\r\nHost: " + host_ + "\r\nTransfer-Encoding: chunked\r\n";
  // Built by hand because send() would add a Content-Length, which would give the size away up
  // front.
  for (const auto& [n, v] : callHeaders(cookie)) chunked += n + ": " + v + "\r\n";
  chunked += "Connection: close\r\n\r\n";
  // Hex 1000 is 4096 bytes, so 20 chunks make 81920. The first 16 fill the 65536 limit exactly and
  // the 17th goes over it.
  for (int i = 0; i < 20; ++i) chunked += "1000\r\n" + std::string(4096, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(rawHttp(port_, chunked).status, 413);
  // Just under the limits is fine.
  RawReply fits = send({"POST", "/ipc/SaveKey", std::nullopt, callHeaders(cookie),
                        "[\"" + std::string(60 * 1024, 'k') + "\"]"});
  // The body of 61444 bytes reached SaveKey, whose own refusal travels as __err inside a 200.
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body, "{\"__err\":\"请先完成登录\",\"data\":null}\n");
}

TEST_F(Ui, ConsoleLinkGoesToTheBrowser) {
  testing::SimProcess sim;
  // Saved after SetUp has built the App, so the call must pick up settings written later. The
  // simulator has to live until the reply is in.
  ASSERT_TRUE(app::SaveConfig({sim.platformUrl(), "agent-token-demo", "sk", "demo"}));
  std::string cookie = signIn();
  RawReply r = send({"POST", "/ipc/OpenConsole", std::nullopt, callHeaders(cookie), "[]"});
  ASSERT_EQ(r.status, 200);
  auto reply = nlohmann::json::parse(r.body);
  // Fatal, because get<std::string>() below throws on a value that isn't a string.
  ASSERT_TRUE(reply["data"].is_string()) << r.body;
  EXPECT_EQ(reply["data"].get<std::string>().rfind(sim.platformUrl() + "/console", 0), 0u) << r.body;
  EXPECT_FALSE(reply.contains("__err"));
}

}  // namespace
}  // namespace orvane::headless
