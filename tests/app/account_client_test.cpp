/*
 * Drives the account client against two kinds of peer and checks the error texts, the requests
 * sent and what ends up in the config file. With the simulator, a test saves a config, sets
 * replies through accountConfig(), makes the call, then compares requests() and the stored config.
 * Where raw bytes, a particular address or a silent peer matter, a ScriptedServer answers from its
 * listener's thread while the test's thread reads its records. The AccountClientPure tables call
 * the parsing and formatting functions directly, with no server. The client takes server and token
 * from the saved config, so SaveConfig() or signedIn() has to come before a call that should reach
 * a peer.
 */
#include "app/account_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "eventually.h"
#include "loopback_listener.h"
#include "sim_fixture.h"
#include "result_text.h"

namespace orvane::app {
namespace {

// A loopback HTTP server with one canned answer, recording every request it
// reads. With an empty answer it accepts connections and never reads or
// answers: a stalled platform.
class ScriptedServer {
 public:
  // The listener is created in the body, once the other members are initialised, because its
  // callback can run serve() on another thread and use them at once.
  explicit ScriptedServer(std::string answer, const char* address = "127.0.0.1") : answer_(std::move(answer)) {
    listener_ = std::make_unique<orvane::testing::LoopbackListener>([this](int c) { serve(c); }, address);
  }
  // The order matters: held_ has no lock of its own, so it may be walked here only after the
  // listener, whose callback appends to it, is gone.
  ~ScriptedServer() {
    listener_.reset();  // no connection comes in after this
    for (int c : held_) close(c);
  }
  std::string origin() const { return listener_->origin(); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int accepted() const { return accepted_; }
  // Applies to requests whose answer has not been copied yet. It serves answers that contain the
  // server's own origin, which is known only after construction.
  void setAnswer(std::string answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }

 private:
  // The listener's thread, one connection at a time.
  void serve(int c) {
    // Counted before the stall decision, so a test can wait on accepted() even for connections
    // that never get an answer.
    ++accepted_;
    bool stall;
    {
      // The lock covers only the look at answer_. Holding it through readRequest() would block
      // requests() and setAnswer() for as long as the peer stays quiet.
      std::lock_guard lock(mu_);
      stall = answer_.empty();
    }
    if (stall) {
      // The socket stays open on purpose: closing it would show the client an end of stream, and
      // the tests need a peer that is merely silent.
      held_.push_back(c);
      return;
    }
    std::string req = readRequest(c);
    std::string answer;
    {
      std::lock_guard lock(mu_);
      // Recorded before the first byte of the answer goes out, so a client call that has received
      // its reply can rely on requests() containing its request.
      requests_.push_back(req);
      answer = answer_;
    }
    std::size_t off = 0;
    // write() may accept only part of the buffer, so off tracks what has gone out. An error or a
    // closed peer ends the loop without failing the test here.
    while (off < answer.size()) {
      ssize_t n = write(c, answer.data() + off, answer.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    // One request per connection: a redirect that is followed, or a further call, has to connect
    // again and so raises accepted_ again.
    close(c);
  }
  // Collects bytes until the headers and the announced body are complete. With the blank line
  // found at offset 100 and "Content-Length: 20", the request is complete at 100 + 4 + 20 = 124
  // bytes. On a timeout, an error or an early close it returns what has arrived, so a recorded
  // request may be partial.
  static std::string readRequest(int c) {
    std::string in;
    char buf[4096];
    for (;;) {
      auto end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t want = 0;
        auto cl = in.find("Content-Length: ");
        // The cl < end test keeps the same words inside a body from being taken for the header. 16
        // is the length of "Content-Length: ", and stoul stops at the carriage return after the
        // digits. The match is case-sensitive; without one, want stays 0 and the request ends at
        // the blank line.
        if (cl != std::string::npos && cl < end) want = std::stoul(in.substr(cl + 16));
        if (in.size() >= end + 4 + want) return in;
      }
      pollfd p{c, POLLIN, 0};
      // The 10000 ms apply to each wait for more bytes, not to the request as a whole.
      if (poll(&p, 1, 10000) <= 0) return in;
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) return in;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::string answer_;
  std::atomic<int> accepted_{0};
  std::vector<int> held_;  // the listener's thread's, then the destructor's
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::unique_ptr<orvane::testing::LoopbackListener> listener_;
};

// The zero Content-Length tells the client the reply is complete without a body. The location is
// inserted as given, so it may be a path or a full URL on another origin.
std::string redirectTo(int status, const std::string& location) {
  return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Sets or clears an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string because the pointer from getenv() may not survive the
    // setenv() or unsetenv() that follows.
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvVar() {
    // old_ tells a variable that was set but empty from one that was not set, and each is restored
    // as it was.
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

using nlohmann::json;
using testing::readFile;

class AccountClientTest : public testing::SimTest {};

TEST_F(AccountClientTest, LoginSavesTokenKeepsKeyAndSendsOnlyTheListedHeaders) {
  // The starting values differ from what sign-in brings, so the checks below can tell the replaced
  // fields (token, username) from the kept ones (server, key).
  ASSERT_TRUE(SaveConfig({url(), "old-token", "sk-kept", "someone"}));
  AccountClient client;
  auto name = client.Login("demo", "demo-pass");
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(*name, "demo");
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Server, url());
  EXPECT_EQ(cfg->AgentToken, testing::kSimToken);
  EXPECT_EQ(cfg->OfficialKey, "sk-kept");
  EXPECT_EQ(cfg->Username, "demo");

  auto login = requests("login");
  ASSERT_EQ(login.size(), 1u);
  // Compared as text, not as parsed JSON, so the key order and the lack of white space are part of
  // what is checked.
  EXPECT_EQ(login[0]["body"], R"({"password":"demo-pass","username":"demo"})");
  EXPECT_EQ(login[0]["method"], "POST");
  EXPECT_EQ(header(login[0], "Content-Type"), "application/json");
  for (const char* absent : {"Accept", "User-Agent", "Expect", "Cookie", "X-Requested-With", "Authorization"}) {
    EXPECT_EQ(header(login[0], absent), "<absent>") << absent;
  }
  auto token = requests("token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0]["body"], "");
  EXPECT_EQ(header(token[0], "X-Requested-With"), "fetch");
  // rfind(prefix, 0) == 0 means "starts with": the search may match only at position 0. The error
  // checks further down use the same form.
  EXPECT_EQ(header(token[0], "Cookie").rfind("sid=", 0), 0u);
  for (const char* absent : {"Accept", "Content-Type", "User-Agent", "Authorization"}) {
    EXPECT_EQ(header(token[0], absent), "<absent>") << absent;
  }
}

TEST(AccountClientPure, CredentialsAreCompactAndEscaped) {
  EXPECT_EQ(credentialsJson("a<b>&", "p\"\\\n"), R"({"password":"p\"\\\n","username":"a\u003cb\u003e\u0026"})");
  EXPECT_EQ(credentialsJson("", ""), R"({"password":"","username":""})");
}

// The last sid cookie decides, even when it is empty: "sid=good" followed by "sid=" means no
// session. A cookie with an invalid value is passed over instead, so "sid=ok" before "sid=a\b"
// still counts. The name must match in case, and surrounding quotes are removed from the value.
TEST_F(AccountClientTest, SessionCookieTable) {
  struct Case {
    const char* name;
    json setCookies;
    const char* wantCookie;  // nullptr: sign-in fails for want of a session
  } cases[] = {
      {"last sid wins", {"sid=first; Path=/", "sid=second; HttpOnly"}, "sid=second"},
      {"quoted value", {"other=x", "sid=\"q1\"; Path=/"}, "sid=q1"},
      {"empty last sid", {"sid=good", "sid=; Path=/"}, nullptr},
      {"name differs in case", {"SID=abc", "Sid=abc"}, nullptr},
      {"no cookie at all", json::array(), nullptr},
      {"invalid value skipped", {"sid=ok", "sid=a\\b"}, "sid=ok"},
  };
  AccountClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SaveConfig({url(), "", "", ""}));
    // The check for exactly one token request holds for each case separately, so the simulator is
    // reset before the case's cookies are configured.
    accountReset();
    accountConfig({{"login", {{"set_cookies", c.setCookies}}}});
    auto name = client.Login("demo", "demo-pass");
    auto token = requests("token");
    if (c.wantCookie) {
      EXPECT_TRUE(name) << name.error();
      ASSERT_EQ(token.size(), 1u);
      EXPECT_EQ(header(token[0], "Cookie"), c.wantCookie);
    } else {
      EXPECT_EQ(errorOf(name), "登录响应缺少会话，请重试");
      // Without a session sign-in must stop before the token step, so neither a token request nor
      // a stored token may appear.
      EXPECT_TRUE(token.empty());
      EXPECT_EQ(LoadConfigAsRead().AgentToken, "");
    }
  }
}

// The platform's message is used only if it is a non-empty string inside an error object;
// otherwise the text falls back to "HTTP " and the status. Keys match regardless of case, and text
// after the first JSON value is ignored. In the 413 case the message stands at the very start, but
// the value runs past 5000 bytes, too long to be decoded, so the fallback applies.
TEST(AccountClientPure, HttpErrorTable) {
  std::string longMsg = R"({"error":{"message":"late"},"pad":")" + std::string(5000, 'a') + "\"}";
  struct Case {
    long status;
    std::string body;
    std::string want;
  } cases[] = {
      {403, R"({"error":{"message":"账号已被锁定"}})", "账号已被锁定"},
      {401, R"({"Error":{"Message":"folded keys"}})", "folded keys"},
      {500, R"({"error":{"message":"first value"}} trailing)", "first value"},
      {400, R"({"error":"plain text"})", "HTTP 400"},
      {400, R"({"error":{"message":""}})", "HTTP 400"},
      {400, R"({"error":{"message":5}})", "HTTP 400"},
      {400, R"({"error":null})", "HTTP 400"},
      {502, "<html>bad gateway</html>", "HTTP 502"},
      {204, "", "HTTP 204"},
      {201, "[1,2]", "HTTP 201"},
      {413, longMsg, "HTTP 413"},
      {400, R"({"error":{"message":"x\u0026y"}})", "x&y"},
  };
  for (const auto& c : cases) EXPECT_EQ(httpError(c.status, c.body), c.want) << c.body.substr(0, 60);
}

TEST_F(AccountClientTest, FailureRepliesReachTheCaller) {
  signedIn();
  AccountClient client;
  EXPECT_EQ(errorOf(client.Login("demo", "wrong")), "用户名或密码错误");

  // A 2 MB error whose JSON value does not end within the first 4096 bytes.
  std::string huge = R"({"pad":")" + std::string(2 << 20, 'a') + R"(","error":{"message":"x"}})";
  accountConfig({{"login", {{"status", 401}, {"body", huge}}}});
  EXPECT_EQ(errorOf(client.Login("demo", "demo-pass")), "HTTP 401");
  accountConfig({{"login", {{"status", 401}, {"json", {{"error", {{"message", "x"}}}}}, {"pad_to", 2 << 20}}}});
  EXPECT_EQ(errorOf(client.Login("demo", "demo-pass")), "x");  // white space after the value

  // Null removes the login override, so sign-in gets through to the token step. There a 201 is an
  // error even though its body holds a usable token.
  accountConfig({{"login", nullptr}, {"token", {{"status", 201}, {"json", {{"agent_token", "t"}}}}}});
  EXPECT_EQ(errorOf(client.Login("demo", "demo-pass")), "HTTP 201");

  accountConfig({{"stats", {{"status", 503}, {"json", {{"error", {{"message", "维护中 <稍后>"}}}}}}}});
  EXPECT_EQ(errorOf(client.GetStats()), "维护中 <稍后>");

  // A 204 is in the success range but carries no link, and it is reported by its status like a
  // failure.
  accountConfig({{"device_url", {{"status", 204}, {"body", ""}}}});
  EXPECT_EQ(errorOf(client.ConsoleLink()), "HTTP 204");
  EXPECT_EQ(LoadConfigAsRead().AgentToken, testing::kSimToken);  // failed sign-ins wrote nothing
}

TEST_F(AccountClientTest, TokenReplyThatDoesNotDecodeLeavesTheFile) {
  ASSERT_TRUE(SaveConfig({url(), "old", "k", "u"}));
  // Comparing the whole file shows any rewrite that changes its text, not just a change in the
  // fields a config reader returns.
  std::string before = readFile(home_.configFile());
  AccountClient client;
  for (json body : {json{{"agent_token", ""}}, json{{"agent_token", 5}}, json("text"), json::array()}) {
    accountConfig({{"token", {{"json", body}}}});
    EXPECT_EQ(errorOf(client.Login("demo", "demo-pass")), "绑定码获取失败") << body.dump();
  }
  accountConfig({{"token", {{"body", "not json"}}}});
  EXPECT_EQ(errorOf(client.Login("demo", "demo-pass")), "绑定码获取失败");
  EXPECT_EQ(readFile(home_.configFile()), before);
}

TEST_F(AccountClientTest, StatsFromTheSimulatorRoundTrip) {
  signedIn();
  AccountClient client;
  auto stats = client.GetStats();
  ASSERT_TRUE(stats) << stats.error();
  ASSERT_TRUE(stats->ByDay);
  EXPECT_EQ(stats->ByDay->size(), 7u);
  EXPECT_GT(stats->Today.Requests, 0u);
  ASSERT_TRUE(stats->Today.CostCny);
  auto st = requests("stats");
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(header(st[0], "Authorization"), std::string("Bearer ") + testing::kSimToken);
  EXPECT_EQ(header(st[0], "Accept"), "<absent>");
  // Read as the platform sent it.
  auto sent = json::parse(orvane::testing::httpGet(url() + "/_sim/account/stats").body);
  // The expected figures come from a second fetch, parsed by the JSON library instead of the
  // client's decoder, so a decoding mistake cannot cancel itself out.
  EXPECT_EQ(stats->Today.Requests, sent["today"]["requests"].get<std::uint64_t>());
  EXPECT_EQ(*stats->Today.CostCny, sent["today"]["cost_cny"].get<double>());
  EXPECT_EQ((*stats->ByDay)[6].Day, sent["by_day"][6]["day"]);
  EXPECT_EQ(stats->Keys.Total, sent["keys"]["total"].get<std::int64_t>());
}

TEST_F(AccountClientTest, EmptyStatsRecordHasEveryMember) {
  signedIn();
  accountConfig({{"stats", {{"body", "{}"}}}});
  AccountClient client;
  auto stats = client.GetStats();
  ASSERT_TRUE(stats) << stats.error();
  // Absent counters read as 0, while an absent cost or list stays unset, so a caller has to test
  // those before using them.
  EXPECT_EQ(stats->Today.Requests, 0u);
  EXPECT_FALSE(stats->Today.CostCny);
  EXPECT_FALSE(stats->ByDay);
  EXPECT_FALSE(stats->TopKeys);
  // The page always gets a list of models here.
  ASSERT_TRUE(stats->Models);
  EXPECT_TRUE(stats->Models->empty());
}

// A null check means that only success or failure is tested. Request counters take the full
// unsigned 64-bit range: 18446744073709551615 passes and one more fails. The spelling counts as
// well as the value: -0, 1.0 and 1e3 are refused although each is a whole number. The key and code
// counts are signed, so -2 is valid and 9223372036854775808 is one too many.
TEST(AccountClientPure, StatsDecodingTable) {
  struct Case {
    const char* body;
    bool ok;
    std::function<void(const AgentStats&)> check;
  } cases[] = {
      {R"({"today":{"requests":18446744073709551615}})", true,
       [](const AgentStats& s) { EXPECT_EQ(s.Today.Requests, 18446744073709551615ull); }},
      {R"({"today":{"requests":18446744073709551616}})", false, nullptr},
      {R"({"today":{"requests":-1}})", false, nullptr},
      {R"({"today":{"requests":-0}})", false, nullptr},
      {R"({"today":{"requests":1.5}})", false, nullptr},
      {R"({"today":{"requests":1.0}})", false, nullptr},
      {R"({"today":{"requests":1e3}})", false, nullptr},
      {R"({"total":{"requests":"5"}})", false, nullptr},
      {R"({"by_day":[{"day":"2026-12-01","requests":true}]})", false, nullptr},
      {R"({"models":[1]})", false, nullptr},
      {R"({"today":5})", false, nullptr},
      {R"({"keys":{"active":-2,"total":9223372036854775807},"codes_active":-1})", true,
       [](const AgentStats& s) {
         EXPECT_EQ(s.Keys.Active, -2);
         EXPECT_EQ(s.Keys.Total, 9223372036854775807ll);
         EXPECT_EQ(s.CodesActive, -1);
       }},
      {R"({"keys":{"total":9223372036854775808}})", false, nullptr},
      {R"({"today":{"cost_cny":null},"week":{"cost_cny":0},"yesterday":{"cost_cny":1.25e-7}})", true,
       [](const AgentStats& s) {
         // A null cost stays unset, whereas a cost of 0 is a real value; the two must not be
         // merged.
         EXPECT_FALSE(s.Today.CostCny);
         ASSERT_TRUE(s.Week.CostCny);
         EXPECT_EQ(*s.Week.CostCny, 0.0);
         EXPECT_EQ(s.Yesterday.CostCny, 1.25e-7);
       }},
      {R"({"week":{"cost_cny":12345678.5},"today":{"cost_cny":1e21}})", true,
       [](const AgentStats& s) {
         EXPECT_EQ(s.Week.CostCny, 12345678.5);
         EXPECT_EQ(s.Today.CostCny, 1e21);
       }},
      {R"({"cost_cny":"x","unknown":{"deep":[1]},"today":{"other":"x"}} trailing text)", true, nullptr},
      {R"({"models":null,"by_day":[],"top_keys":[{"tail":"ab<","requests":2}]})", true,
       [](const AgentStats& s) {
         // A null list decodes to unset and [] to a list that is present but empty. GetStats()
         // differs for Models: a record without it still yields an empty list.
         EXPECT_FALSE(s.Models);
         ASSERT_TRUE(s.ByDay);
         EXPECT_TRUE(s.ByDay->empty());
         ASSERT_TRUE(s.TopKeys);
         EXPECT_EQ((*s.TopKeys)[0].Tail, "ab<");
         EXPECT_EQ((*s.TopKeys)[0].Requests, 2u);
         EXPECT_EQ((*s.TopKeys)[0].Label, "");
       }},
      {R"({"Today":{"Requests":3},"BY_DAY":[{"Day":"d","Tokens":4}]})", true,
       [](const AgentStats& s) {
         EXPECT_EQ(s.Today.Requests, 3u);
         EXPECT_EQ((*s.ByDay)[0].Day, "d");
         EXPECT_EQ((*s.ByDay)[0].Tokens, 4u);
       }},
      {"", false, nullptr},
      {"[]", false, nullptr},
      {"{\"today\":", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto s = decodeAgentStats(c.body);
    EXPECT_EQ(s.ok(), c.ok) << errorOf(s);
    // The value is read only after a successful decode, since a failed result has none to
    // dereference.
    if (s && c.check) c.check(*s);
  }
}

TEST_F(AccountClientTest, StatsBodyThatDoesNotDecodeFailsWithReaderText) {
  signedIn();
  accountConfig({{"stats", {{"body", R"({"today":{"requests":-3}})"}}}});
  AccountClient client;
  auto err = errorOf(client.GetStats());
  // The error has to name the path of the offending member, here the negative counter.
  EXPECT_NE(err.find("today.requests"), std::string::npos) << err;
}

TEST_F(AccountClientTest, StatsTimeLimit) {
  signedIn();
  accountConfig({{"stats", {{"delay_ms", 5000}}}});
  // The limit of 300 ms is far below the 5000 ms delay, so the call can only end through the
  // client's own timeout.
  AccountClient client(AccountOptions{std::chrono::milliseconds(300)});
  auto err = errorOf(client.GetStats());
  EXPECT_EQ(err.rfind("连不上平台：Get \"" + url() + "/api/agent/stats\": ", 0), 0u) << err;
  EXPECT_NE(err.find("timed out"), std::string::npos) << err;
}

TEST_F(AccountClientTest, NotSignedIn) {
  AccountClient client;
  EXPECT_EQ(errorOf(client.GetStats()), "请先完成登录");
  EXPECT_EQ(errorOf(client.ConsoleLink()), "请先完成登录");
  ASSERT_TRUE(SaveConfig({url(), "", "k", "u"}));
  EXPECT_EQ(errorOf(client.GetStats()), "请先完成登录");
  // The token is present here, but server has the wrong type. The config as a whole then counts as
  // not signed in, rather than being used in part.
  testing::writeFile(home_.configFile(), R"({"server":1,"agent_token":"t"})");
  EXPECT_EQ(errorOf(client.ConsoleLink()), "请先完成登录");
}

TEST_F(AccountClientTest, ServerThatCannotFormARequest) {
  AccountClient client;
  // The token is filled in so that the sign-in check passes and the unusable server address is
  // what fails.
  ASSERT_TRUE(SaveConfig({"", "t", "k", "u"}));
  EXPECT_EQ(errorOf(client.GetStats()), R"(连不上平台：Get "/api/agent/stats": unsupported protocol scheme "")");
  // The three calls wrap the same failure differently: GetStats() puts a prefix before it, Login()
  // a prefix that also names the server, and ConsoleLink() passes it on bare.
  EXPECT_EQ(errorOf(client.ConsoleLink()), R"(Post "/api/auth/device-url": unsupported protocol scheme "")");
  ASSERT_TRUE(SaveConfig({"ftp://127.0.0.1", "t", "k", "u"}));
  EXPECT_EQ(errorOf(client.Login("demo", "demo-pass")),
            R"(连不上平台 ftp://127.0.0.1：Post "ftp://127.0.0.1/api/auth/login": unsupported protocol scheme "ftp")");
  ASSERT_TRUE(SaveConfig({"http://bad host", "t", "k", "u"}));
  auto err = errorOf(client.Login("demo", "demo-pass"));
  EXPECT_EQ(err.rfind(R"(连不上平台 http://bad host：Post "http://bad host/api/auth/login": invalid URL: )", 0), 0u) << err;
  EXPECT_EQ(LoadConfigAsRead().AgentToken, "t");
}

TEST_F(AccountClientTest, ExchangesThatFail) {
  AccountClient client;
  // Nothing listens on port 1.
  ASSERT_TRUE(SaveConfig({"http://127.0.0.1:1", "t", "k", "u"}));
  auto err = errorOf(client.Login("demo", "demo-pass"));
  EXPECT_EQ(err.rfind(R"(连不上平台 http://127.0.0.1:1：Post "http://127.0.0.1:1/api/auth/login": )", 0), 0u) << err;
  err = errorOf(client.GetStats());
  EXPECT_EQ(err.rfind(R"(连不上平台：Get "http://127.0.0.1:1/api/agent/stats": )", 0), 0u) << err;

  signedIn();
  accountConfig({{"stats", {{"close", true}}}, {"device_url", {{"close", true}}}, {"token", {{"close", true}}}});
  err = errorOf(client.GetStats());
  EXPECT_EQ(err.rfind("连不上平台：Get ", 0), 0u) << err;
  err = errorOf(client.ConsoleLink());
  EXPECT_EQ(err.rfind("Post \"" + url() + "/api/auth/device-url\": ", 0), 0u) << err;
  // The login step still gets its normal reply, so it is the token request that breaks. Its error
  // has no prefix, unlike a failure of the login request itself.
  err = errorOf(client.Login("demo", "demo-pass"));
  EXPECT_EQ(err.rfind("Post \"" + url() + "/api/agent/token\": ", 0), 0u) << err;  // the client's text, unchanged
}

TEST_F(AccountClientTest, RedirectsAreFollowedAtMostTenTimes) {
  signedIn();
  accountConfig({{"stats", {{"redirect", "/api/agent/stats"}}}});
  AccountClient client;
  auto err = errorOf(client.GetStats());
  EXPECT_EQ(err.rfind("连不上平台：", 0), 0u) << err;
  // The first request plus ten followed redirects make 11; the eleventh redirect is refused.
  EXPECT_EQ(requests("stats").size(), 11u);
}

TEST_F(AccountClientTest, ConsoleLink) {
  signedIn();
  AccountClient client;
  auto link = client.ConsoleLink();
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(link->rfind(url() + "/console?ticket=", 0), 0u) << *link;
  auto dev = requests("device_url");
  ASSERT_EQ(dev.size(), 1u);
  EXPECT_EQ(dev[0]["method"], "POST");
  EXPECT_EQ(header(dev[0], "Authorization"), std::string("Bearer ") + testing::kSimToken);
  EXPECT_EQ(header(dev[0], "Content-Type"), "<absent>");

  // An empty, missing or non-string url fails with one fixed text, although the reply itself is
  // otherwise a success.
  for (json body : {json{{"url", ""}}, json{{"link", "http://x"}}, json{{"url", 7}}}) {
    accountConfig({{"device_url", {{"json", body}}}});
    EXPECT_EQ(errorOf(client.ConsoleLink()), "获取免登链接失败");
  }
}

TEST_F(AccountClientTest, SharedClientServesConcurrentCalls) {
  signedIn("k");
  AccountClient client;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        // Four threads with five rounds each make 20 sign-ins and 20 stats calls. The sign-ins
        // save the config while other threads read it, so a half-written file would show up as a
        // failure.
        if (!client.Login("demo", "demo-pass")) ++failures;
        if (!client.GetStats()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Sign-in keeps the stored key while replacing the token, so the key must survive the
  // overlapping saves as well.
  EXPECT_EQ(LoadConfigAsRead().OfficialKey, "k");
}

// A platform that accepts the connection and never answers: sign-in and the
// console link fail once no byte has moved for the stall limit, with the
// usual texts, though neither has an overall time limit.
TEST_F(AccountClientTest, StalledExchangesFail) {
  ScriptedServer stalled("");
  AccountOptions o;
  o.stallLimit = std::chrono::seconds(1);
  AccountClient client(o);
  ASSERT_TRUE(SaveConfig({stalled.origin(), "", "", ""}));
  auto err = errorOf(client.Login("demo", "demo-pass"));
  EXPECT_EQ(err.rfind("连不上平台 " + stalled.origin() + "：Post \"" + stalled.origin() + "/api/auth/login\": ", 0), 0u)
      << err;
  EXPECT_EQ(LoadConfigAsRead().AgentToken, "");

  // ConsoleLink() needs a stored token to get past its sign-in check and reach the silent server.
  ASSERT_TRUE(SaveConfig({stalled.origin(), "t", "", "u"}));
  err = errorOf(client.ConsoleLink());
  EXPECT_EQ(err.rfind("Post \"" + stalled.origin() + "/api/auth/device-url\": ", 0), 0u) << err;
  // One connection for each of the two calls: a stalled exchange is not retried.
  EXPECT_EQ(stalled.accepted(), 2);
}

// The program's end: exchanges that wait on a silent platform, with limits
// far beyond the test, fail once cancelled, and later ones fail without
// connecting at all.
TEST_F(AccountClientTest, CancelEndsEveryExchange) {
  ScriptedServer stalled("");
  AccountOptions o;
  o.stallLimit = std::chrono::seconds(600);
  o.statsTimeout = std::chrono::seconds(600);
  AccountClient client(o);
  ASSERT_TRUE(SaveConfig({stalled.origin(), "t", "", "u"}));
  const std::vector<std::function<std::string()>> ops = {
      [&] { return errorOf(client.Login("demo", "demo-pass")); },
      [&] { return errorOf(client.GetStats()); },
      [&] { return errorOf(client.ConsoleLink()); },
  };
  // Sized before the threads start and never resized, so each thread writes its own element
  // without a lock; the elements are read only after the joins.
  std::vector<std::string> errors(ops.size());
  std::vector<std::thread> running;
  // The index is captured by value because the loop goes on changing i while the threads start.
  for (std::size_t i = 0; i < ops.size(); ++i) running.emplace_back([&, i] { errors[i] = ops[i](); });
  // Cancelling before the three connections exist would test calls that had not begun instead of
  // exchanges in progress.
  ASSERT_TRUE(orvane::testing::eventually([&] { return stalled.accepted() == 3; }));
  client.Cancel();
  for (auto& t : running) t.join();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(errors[i].find("cancelled: the program is ending"), std::string::npos) << errors[i];
    // The same calls run again after Cancel(), which shows that it is permanent for this client.
    // The unchanged count of 3 below shows that they never connected.
    EXPECT_NE(ops[i]().find("cancelled: the program is ending"), std::string::npos);
  }
  EXPECT_EQ(stalled.accepted(), 3);
}

// A redirect to another origin never carries the password or the session
// there: sign-in fails like an unreachable platform. Within the origin,
// redirects are still followed.
TEST_F(AccountClientTest, SignInFollowsNoRedirectToAnotherOrigin) {
  // This server would hand out a session, so a client that wrongly followed the redirect would be
  // able to carry on instead of failing by chance.
  ScriptedServer elsewhere("HTTP/1.1 200 OK\r\nSet-Cookie: sid=stolen\r\nContent-Length: 0\r\n\r\n");
  AccountClient client;
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    ScriptedServer platform(redirectTo(status, elsewhere.origin() + "/api/auth/login"));
    ASSERT_TRUE(SaveConfig({platform.origin(), "", "", ""}));
    auto err = errorOf(client.Login("demo", "secret-pass"));
    EXPECT_EQ(err, "连不上平台 " + platform.origin() + "：Post \"" + platform.origin() +
                       "/api/auth/login\": redirect to another origin refused");
    ASSERT_EQ(platform.requests().size(), 1u);
    // Shows that the password really was sent to the first server, which gives the empty record of
    // the other one its meaning.
    EXPECT_NE(platform.requests()[0].find("secret-pass"), std::string::npos);
  }
  // The streamed part is evaluated only when the expectation fails, that is, when there is a first
  // request to index.
  EXPECT_TRUE(elsewhere.requests().empty()) << elsewhere.requests()[0];
  EXPECT_EQ(LoadConfigAsRead().AgentToken, "");

  // Within the origin a redirect is followed; a 302 turns the POST into a
  // GET, which the simulator's token route refuses.
  ASSERT_TRUE(SaveConfig({url(), "", "", ""}));
  accountConfig({{"token", {{"redirect", "/api/agent/token"}}}});
  EXPECT_EQ(errorOf(client.Login("demo", "demo-pass")), "HTTP 405");

  // A 307 keeps the POST and its body, at most ten times.
  ScriptedServer loop("HTTP/1.1 500 x\r\nContent-Length: 0\r\n\r\n");
  // The redirect needs the server's own origin, so the answer given at construction is only a
  // filler, replaced before the client connects.
  loop.setAnswer(redirectTo(307, loop.origin() + "/again"));
  ASSERT_TRUE(SaveConfig({loop.origin(), "", "", ""}));
  auto err = errorOf(client.Login("demo", "secret-pass"));
  // The error names the address of the last hop, not the login address the call started from.
  EXPECT_EQ(err, "连不上平台 " + loop.origin() + "：Post \"" + loop.origin() + "/again\": Maximum (10) redirects followed");
  auto seen = loop.requests();
  ASSERT_EQ(seen.size(), 11u);
  EXPECT_EQ(seen.back().rfind("POST /again ", 0), 0u) << seen.back();
  EXPECT_NE(seen.back().find("secret-pass"), std::string::npos);
}

TEST(AccountClientPure, NoProxyKeepsTheUsersExemptions) {
  struct Case {
    const char* env;
    const char* want;
  } cases[] = {
      {nullptr, "localhost,127.0.0.1,::1"},
      {"", "localhost,127.0.0.1,::1"},
      {"corp.example", "corp.example,localhost,127.0.0.1,::1"},
      {" .corp.example,10.0.0.0/8, ", ".corp.example,10.0.0.0/8,localhost,127.0.0.1,::1"},
      {"*", "*"},
  };
  for (const auto& c : cases) EXPECT_EQ(noProxyList(c.env), c.want) << (c.env ? c.env : "(unset)");
}

// End to end: a proxy from the environment, and the user's exemption of
// another loopback address, which must still go direct.
TEST_F(AccountClientTest, UsersProxyExemptionHolds) {
  ScriptedServer proxy("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  ScriptedServer platform("HTTP/1.1 418 Teapot\r\nContent-Length: 0\r\n\r\n", "127.0.0.2");
  EnvVar http("http_proxy", proxy.origin().c_str());
  EnvVar noProxy("no_proxy", "127.0.0.2");
  // Cleared so that a value from the surrounding environment cannot influence the result.
  EnvVar noProxyUpper("NO_PROXY", nullptr);
  ASSERT_TRUE(SaveConfig({platform.origin(), "", "", ""}));
  AccountClient client;
  EXPECT_EQ(errorOf(client.Login("demo", "demo-pass")), "HTTP 418");
  EXPECT_EQ(platform.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
}  // namespace orvane::app
