/*
 * Sends requests through the handler that makeMiddleware builds and checks the answer together
 * with its side effects. A path with a name after /ipc/ is answered from the app or refused; other
 * paths leave a line in the trace file and go on to the next handler. The fixture records the
 * shell's calls and the requests passed on, so a test can also show what was not reached. The
 * trace tests change the folder, link or file at the trace path and expect the page to be served
 * whether or not the line could be written.
 */
#include "page/call_router.h"
#include "page/window_face.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <regex>

#include <nlohmann/json.hpp>

#include "controller_fixture.h"
#include "orvane/settings.h"
#include "fake_desktop.h"

namespace orvane::app {
namespace {

using page::kMaxCallBody;
using page::makeMiddleware;

using testing::readFile;

// The endpoint in front of a page-file handler that records what reached it.
class CallEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    tracePath_ = home_.dir() + "/trace.log";
    AppOptions o;
    // Stands for a platform that does not answer: the Login check in Replies expects a connection
    // failure that names this address.
    o.defaultServer = "http://127.0.0.1:1";
    o.desktop = std::make_shared<testing::FakeDesktop>("a<b>&\xE2\x80\xA8");
    app_ = std::make_unique<App>(o);
    app_->startup(&shell_);
    // The body "page" marks an answer that came from this inner handler, and an empty passed_
    // shows that the endpoint answered by itself.
    handler_ = makeMiddleware(*app_, [this](const LocalRequest& r) {
      passed_.push_back(r.method + " " + r.path);
      return LocalResponse{200, {{"Content-Type", "text/html"}}, "page"};
    }, tracePath_);
  }
  LocalResponse call(const std::string& path, const std::string& body, const std::string& method = "POST") {
    return handler_(LocalRequest{method, path, {{"content-type", "application/json"}}, body});
  }
  // The name must match in case as well; a missing header gives "", which fails the comparison in
  // the tests.
  static std::string contentType(const LocalResponse& r) {
    for (const auto& [k, v] : r.headers) {
      if (k == "Content-Type") return v;
    }
    return "";
  }

  // Members are destroyed in reverse order, so handler_, built on *app_, goes before app_, and
  // app_ before the shell_ it was started with.
  testing::TempHome home_;
  testing::FakeShell shell_;
  std::unique_ptr<App> app_;
  std::string tracePath_;
  LocalHandler handler_;
  std::vector<std::string> passed_;
};

// The cases also fix the order of the checks. An unknown name wins over a broken body ("/ipc/Nope"
// with "{" is 404), a broken body over a known name without a method (Greet with "{" is 400), and
// a wrong count over a wrong type (GetInfo with "[1]" is "arg count").
TEST_F(CallEndpoint, RefusalTable) {
  // 2 << 20 is 2097152 letters, past the one mebibyte that is read, so the closing quote and
  // bracket are lost and the rest is bad JSON.
  std::string twoMiB = "[\"" + std::string(2 << 20, 'k') + "\"]";
  struct Case {
    std::string path, body;
    int status;
    std::string want;
  } cases[] = {
      {"/ipc/IsConfigured", "", 404, R"({"__err":"unknown method"})"},
      {"/ipc/getinfo", "", 404, R"({"__err":"unknown method"})"},
      {"/ipc/GetInfo/", "", 404, R"({"__err":"unknown method"})"},
      {"/ipc/GetInfo/x", "[]", 404, R"({"__err":"unknown method"})"},
      {"/ipc/Nope", "{", 404, R"({"__err":"unknown method"})"},
      {"/ipc/Greet", "", 404, R"({"__err":"no such method"})"},
      {"/ipc/Greet", "[]", 404, R"({"__err":"no such method"})"},
      {"/ipc/Greet", "{", 400, R"({"__err":"bad json"})"},
      {"/ipc/GetInfo", "{\"a\":1}", 400, R"({"__err":"bad json"})"},
      {"/ipc/GetInfo", "\"text\"", 400, R"({"__err":"bad json"})"},
      {"/ipc/GetInfo", "[] []", 400, R"({"__err":"bad json"})"},
      {"/ipc/SaveKey", twoMiB, 400, R"({"__err":"bad json"})"},
      {"/ipc/GetInfo", "[1]", 400, R"({"__err":"arg count"})"},
      {"/ipc/Quit", "[null]", 400, R"({"__err":"arg count"})"},
      {"/ipc/Login", "[\"a\"]", 400, R"({"__err":"arg count"})"},
      {"/ipc/Login", "null", 400, R"({"__err":"arg count"})"},
      {"/ipc/SaveKey", "[1]", 400, R"({"__err":"bad arg"})"},
      {"/ipc/SaveKey", "[true]", 400, R"({"__err":"bad arg"})"},
      {"/ipc/SaveKey", "[{}]", 400, R"({"__err":"bad arg"})"},
      {"/ipc/Login", "[\"a\",[]]", 400, R"({"__err":"bad arg"})"},
  };
  for (const auto& c : cases) {
    // The cut keeps the 2 MiB body out of the failure message.
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 20));
    auto r = call(c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    // Refusals end without a newline, unlike the replies of calls that ran.
    EXPECT_EQ(r.body, c.want);
    EXPECT_EQ(contentType(r), "application/json; charset=utf-8");
  }
  // Refused calls reach neither the controller, the trace nor the page files.
  EXPECT_TRUE(shell_.calls().empty());
  EXPECT_FALSE(std::filesystem::exists(home_.configFile()));
  EXPECT_TRUE(passed_.empty());
  EXPECT_FALSE(std::filesystem::exists(tracePath_));
}

// A call that ran answers 200 even when it failed, with the reason in "__err" beside "data"; the
// 4xx answers belong to calls refused before they run.
TEST_F(CallEndpoint, Replies) {
  const std::string info = R"({"data":{"configured":false,"server":"http://127.0.0.1:1","has_key":false}})" "\n";
  // Four ways to send no arguments, all with the same reply.
  for (const char* body : {"", "[]", "null", " [ ]\n"}) EXPECT_EQ(call("/ipc/GetInfo", body).body, info) << body;
  auto viaGet = call("/ipc/GetInfo", "", "GET");
  EXPECT_EQ(viaGet.status, 200);
  EXPECT_EQ(viaGet.body, info);
  EXPECT_EQ(contentType(viaGet), "application/json; charset=utf-8");

  struct Case {
    std::string path, body, want;
  } cases[] = {
      {"/ipc/GetStatus", "[]", R"({"data":{"online":false,"detail":"未启动","req_handled":0}})" "\n"},
      {"/ipc/Pause", "[]", R"({"__err":"agent 未在运行","data":null})" "\n"},
      {"/ipc/Resume", "[]", R"({"__err":"配置不完整","data":null})" "\n"},
      {"/ipc/RestartAgent", "", R"({"__err":"配置不完整，请重新走设置向导","data":null})" "\n"},
      {"/ipc/SaveKey", "[null]",
       std::string(R"({"__err":"请粘贴官方 key（在智谱开放平台 )") + settings::kProviderConsole + R"( 控制台创建）","data":null})" "\n"},
      {"/ipc/SaveKey", R"(["sk-1"])", R"({"__err":"请先完成登录","data":null})" "\n"},
      {"/ipc/ReadClipboard", "[]", R"({"data":"a\u003cb\u003e\u0026\u2028"})" "\n"},
      {"/ipc/OpenConsole", "[]", R"({"__err":"请先完成登录","data":null})" "\n"},
      {"/ipc/ShowMainWindow", "[]", "{}\n"},
  };
  for (const auto& c : cases) {
    auto r = call(c.path, c.body);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.want) << c.path;
  }
  auto stats = call("/ipc/GetStats", "[]");
  // rfind from position 0 can match only at the start, so this tests a prefix. The failed GetStats
  // still carries its figures, as zeros, not a null.
  EXPECT_EQ(stats.body.rfind(R"({"__err":"请先完成登录","data":{"today":{"requests":0,)", 0), 0u) << stats.body;
  auto login = call("/ipc/Login", R"(["demo",null])");
  // The text after "Post " comes from the failed connection, so only the start and the end of the
  // reply are compared.
  EXPECT_EQ(login.body.rfind(R"({"__err":"连不上平台 http://127.0.0.1:1：Post )", 0), 0u) << login.body;
  // The expected tail is 12 bytes with its newline. Login's data is a text, so a failure gives ""
  // where other calls give null.
  EXPECT_EQ(login.body.substr(login.body.size() - 12), R"(,"data":""})" "\n");

  auto quit = call("/ipc/Quit", "[]");
  EXPECT_EQ(quit.status, 200);
  EXPECT_EQ(quit.body, "{}\n");
  // ShowMainWindow, last in the table, accounts for the first two entries and Quit for the third;
  // the calls before them must leave the shell alone.
  EXPECT_EQ(shell_.calls(), (std::vector<std::string>{"show", "unminimise", "quit"}));
  EXPECT_TRUE(passed_.empty());
}

// The steps share one home and depend on their order: the defaults can be compared only until the
// accepted edit near the end is saved.
TEST_F(CallEndpoint, LedgerAndPlan) {
  // An empty ledger: the platform's day, no figures.
  auto ledgerReply = nlohmann::json::parse(call("/ipc/GetLedger", "[]").body);
  ASSERT_FALSE(ledgerReply.contains("__err")) << ledgerReply.dump();
  const auto& day = ledgerReply["data"];
  // The date changes from run to run, so only the length of YYYY-MM-DD is checked.
  EXPECT_EQ(day["day"].get<std::string>().size(), 10u);
  for (const char* k : {"requests", "prompt_tokens", "completion_tokens", "unknown_usage", "dropped"})
    EXPECT_EQ(day[k], 0) << k;
  for (const char* k : {"by_model", "recent", "events"}) EXPECT_EQ(day[k], nlohmann::json::array()) << k;

  // Earlier days, the kept days and the CSV download.
  auto history = nlohmann::json::parse(call("/ipc/GetLedgerHistory", "[]").body);
  // Days without requests are listed too: an empty ledger still gives 90 entries, with the current
  // day last.
  ASSERT_EQ(history["data"]["days"].size(), 90u) << history.dump();
  EXPECT_EQ(history["data"]["days"].back()["day"], day["day"]);
  auto earlier = nlohmann::json::parse(call("/ipc/GetLedgerDay", R"(["2026-02-28"])").body);
  EXPECT_EQ(earlier["data"]["day"], "2026-02-28");
  EXPECT_EQ(earlier["data"]["today"], false);
  // Parsing the reply undoes its escapes, so the <b> is compared as it was typed.
  EXPECT_EQ(nlohmann::json::parse(call("/ipc/GetLedgerDay", R"(["<b>"])").body)["__err"], "日期应为 YYYY-MM-DD：<b>");
  auto csv = nlohmann::json::parse(call("/ipc/GetLedgerCsv", R"(["2026-02-27","2026-02-28"])").body);
  // The file opens with the UTF-8 byte order mark. The literal is split after \xBF because the
  // "da" of "date" would otherwise be read as more hex digits.
  EXPECT_EQ(csv["data"], "\xEF\xBB\xBF" "date,model,requests,prompt_tokens,completion_tokens,unreported_requests\r\n");
  EXPECT_EQ(call("/ipc/GetLedgerCsv", R"(["2026-02-27"])").status, 400);

  // The defaults: every hour, no cap, no guard, no file yet.
  auto plain = [&] {
    // Picks the fields that stay equal between two reads; the full reply also holds changing ones
    // such as the current time.
    auto p = nlohmann::json::parse(call("/ipc/GetPlan", "[]").body)["data"];
    return nlohmann::json{{"hours", p["hours"]}, {"zone", p["zone"]}, {"daily_tokens", p["daily_tokens"]},
                          {"quota_refusals", p["quota_refusals"]}, {"quota_minutes", p["quota_minutes"]},
                          {"cooldown_minutes", p["cooldown_minutes"]}, {"keep_days", p["keep_days"]},
                          {"version", p["version"]}, {"lend", p["state"]["lend"]}};
  };
  const nlohmann::json defaults = {{"hours", nlohmann::json::array()}, {"zone", ""}, {"daily_tokens", 0},
                                   {"quota_refusals", 0}, {"quota_minutes", 5}, {"cooldown_minutes", 30},
                                   {"keep_days", 90}, {"version", "none"}, {"lend", true}};
  EXPECT_EQ(plain(), defaults);

  // Refused edits name the field and change nothing.
  struct Bad {
    std::string plan, err;
  } bad[] = {
      {"[1]", "出租计划应为 JSON 对象"},
      {"{", "出租计划应为 JSON 对象"},
      {R"({"hours":["8:00-25:00"]})", "出租时段的时间应在 00:00 到 24:00 之间"},
      {R"({"hours":["08:00-08:00"]})", "出租时段的开始与结束相同；全天出租请删除所有时段"},
      {R"({"zone":"Mars/Olympus"})", "未知的时区：Mars/Olympus"},
      {R"({"hours":"22:00-08:00"})", "出租时段应为列表，每项格式为 HH:MM-HH:MM"},
      {R"({"daily_tokens":-1})", "每日 token 上限应为不小于 0 的整数（0 为不限）"},
      {R"({"daily_tokens":"5"})", "每日 token 上限应为不小于 0 的整数（0 为不限）"},
      {R"({"quota_refusals":1001})", "额度保护次数应为 0 到 1000 的整数"},
      {R"({"quota_minutes":0})", "额度保护时长应为 1 到 1440 分钟"},
      {R"({"cooldown_minutes":1.5})", "冷却时长应为 1 到 10080 分钟"},
      {R"({"keep_days":4000})", "账本保留天数应为 0 到 3650 的整数"},
  };
  for (const auto& b : bad) {
    // The plan is a text that itself holds JSON, so it is sent as a string inside the argument
    // array. That is why the plan "{" gets the plan's own message and not the endpoint's "bad
    // json".
    auto r = nlohmann::json::parse(call("/ipc/SavePlan", nlohmann::json::array({b.plan}).dump()).body);
    EXPECT_EQ(r["__err"], b.err) << b.plan;
  }
  // The version is still "none", so a refused edit has not saved a plan either.
  EXPECT_EQ(plain(), defaults);
  EXPECT_EQ(call("/ipc/SavePlan", "[]").status, 400);

  // Keys left out keep their values; "state" is read, never written.
  const std::string edit = R"({"daily_tokens":5000,"quota_refusals":3,"state":{"lend":false}})";
  EXPECT_EQ(call("/ipc/SavePlan", nlohmann::json::array({edit}).dump()).body, "{\"data\":null}\n");
  auto plan = nlohmann::json::parse(call("/ipc/GetPlan", "[]").body)["data"];
  EXPECT_EQ(plan["daily_tokens"], 5000);
  EXPECT_EQ(plan["quota_refusals"], 3);
  EXPECT_EQ(plan["quota_minutes"], 5);
  EXPECT_EQ(plan["state"]["lend"], true);
  // The edit must reach the disk, not just the running app. The search text has no space after the
  // colon, so it relies on the file being written compactly.
  EXPECT_NE(readFile(home_.dir() + "/.tandemix/plan.json").find("\"daily_tokens\":5000"), std::string::npos);
}

// A call needs a name after "/ipc/", so the bare prefix and "/ipcx/" are passed on. A "/bootdiag/"
// path with a name is traced without its method; the bare one is traced like other paths.
TEST_F(CallEndpoint, OtherRequestsAreTracedAndPassedOn) {
  // Under this mask a file created with 0666 would end up 0644, so the 0600 checked below has to
  // come from the trace code.
  umask(022);
  const std::regex clock(R"(\d\d:\d\d:\d\d )");
  struct Case {
    std::string method, path, traced;  // the line after the time
  } cases[] = {
      {"GET", "/", "GET /\n"},
      {"POST", "/ipc/", "POST /ipc/\n"},
      {"GET", "/ipcx/GetInfo", "GET /ipcx/GetInfo\n"},
      {"GET", "/bootdiag/", "GET /bootdiag/\n"},
      {"GET", "/bootdiag/step-3", "/bootdiag/step-3\n"},
      {"GET", "/main.js", "GET /main.js\n"},
  };
  for (const auto& c : cases) {
    auto r = call(c.path, "", c.method);
    EXPECT_EQ(r.body, "page");
    EXPECT_EQ(passed_.back(), c.method + " " + c.path);
    // The whole file is compared after each request, so a new line must replace the previous one,
    // not follow it.
    std::string line = readFile(tracePath_);
    // The time and its space take 9 characters; on a shorter line substr(9) would throw.
    ASSERT_GE(line.size(), 9u) << c.path;
    EXPECT_TRUE(std::regex_match(line.substr(0, 9), clock)) << line;
    EXPECT_EQ(line.substr(9), c.traced);
  }
  struct stat st{};
  ASSERT_EQ(stat(tracePath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CallEndpoint, TraceGoesToTheUsersRuntimeOrConfigurationFolder) {
  const char* old = getenv("XDG_RUNTIME_DIR");
  // Copied because setenv may invalidate the pointer from getenv; old then serves only to tell set
  // from unset.
  const std::string saved = old ? old : "";
  const std::string configFolder = home_.dir() + "/.tandemix/orvane-bootdiag.log";
  struct Case {
    std::optional<std::string> runtime;
    std::string path;
  } cases[] = {
      {"/run/user/1000", "/run/user/1000/orvane-bootdiag.log"},
      {std::nullopt, configFolder},
      {"", configFolder},
      {"relative/run", configFolder},
  };
  for (const auto& c : cases) {
    if (c.runtime) setenv("XDG_RUNTIME_DIR", c.runtime->c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
    // Only the path is worked out here, so /run/user/1000 need not exist. An unset, empty or
    // relative value falls back to the configuration folder.
    EXPECT_EQ(page::defaultTracePath(), c.path) << c.runtime.value_or("(unset)");
  }
  if (old) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
}

// Only a folder of the user's that no one else can write to takes the
// trace; a file there is made the user's alone, and another's is left alone.
TEST_F(CallEndpoint, TraceOnlyInAFolderOfTheUsersOwn) {
  namespace fs = std::filesystem;
  const uid_t stranger = geteuid() + 4242;
  struct Case {
    const char* name;
    // Answers the trace path; "" when it cannot be made here (giving a file
    // to another user takes the super-user).
    std::function<std::string(const std::string& folder)> prepare;
    // When true, the file must also end up with mode 0600.
    bool written;
  } cases[] = {
      {"own folder", [](const std::string& d) { return d + "/t.log"; }, true},
      {"shared like /tmp",
       [](const std::string& d) {
         // The sticky bit stops others from removing files, not from creating them, so such a
         // folder is still refused.
         chmod(d.c_str(), 01777);
         return d + "/t.log";
       },
       false},
      {"writable by the group",
       [](const std::string& d) {
         chmod(d.c_str(), 0770);
         return d + "/t.log";
       },
       false},
      {"another user's folder",
       [&](const std::string& d) {
         // A group of -1 leaves the group unchanged, so the owner is the one thing that differs.
         return chown(d.c_str(), stranger, static_cast<gid_t>(-1)) == 0 ? d + "/t.log" : "";
       },
       false},
      {"a link to an own folder",
       [](const std::string& d) {
         // Passing d copies its 0700 mode to the new folder, so the link is the only ground for
         // refusal.
         fs::create_directory(d + "/real", d);
         fs::create_symlink(d + "/real", d + "/link");
         return d + "/link/t.log";
       },
       false},
      {"a world-readable file left there",
       [](const std::string& d) {
         testing::writeFile(d + "/t.log", "old");
         // Set outright so that the mode does not depend on the umask; the check after the request
         // then shows it was tightened to 0600.
         chmod((d + "/t.log").c_str(), 0644);
         return d + "/t.log";
       },
       true},
      {"another user's file there",
       [&](const std::string& d) {
         testing::writeFile(d + "/t.log", "theirs");
         // The folder itself qualifies here, so the refusal rests on the file's owner.
         return chown((d + "/t.log").c_str(), stranger, static_cast<gid_t>(-1)) == 0 ? d + "/t.log" : "";
       },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh folder for each case, since the preparations change modes and owners and leave files
    // behind.
    const std::string folder = home_.dir() + "/trace-" + std::to_string(++n);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string path = c.prepare(folder);
    if (path.empty()) continue;
    auto handler = makeMiddleware(*app_, [](const LocalRequest&) { return LocalResponse{200, {}, "page"}; }, path);
    EXPECT_EQ(handler(LocalRequest{"GET", "/traced", {}, ""}).body, "page") << c.name;
    const std::string now = fs::exists(path) ? readFile(path) : "";
    // Looks for the new line rather than comparing the whole file, so an untouched "theirs" counts
    // as not written.
    EXPECT_EQ(now.find("GET /traced") != std::string::npos, c.written) << c.name << ": " << now;
    struct stat st{};
    if (c.written) {
      ASSERT_EQ(stat(path.c_str(), &st), 0) << c.name;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    }
  }
}

TEST_F(CallEndpoint, TraceNeverFollowsALinkAndFailuresAreDropped) {
  std::string target = home_.dir() + "/victim";
  testing::writeFile(target, "keep");
  std::filesystem::create_symlink(target, tracePath_);
  EXPECT_EQ(call("/", "", "GET").body, "page");
  // The target must be neither written through the link nor emptied.
  EXPECT_EQ(readFile(target), "keep");

  // The parent folders do not exist; the request must still get its page.
  auto unwritable = makeMiddleware(*app_, [](const LocalRequest&) { return LocalResponse{200, {}, "page"}; },
                                   home_.dir() + "/no/such/folder/trace.log");
  EXPECT_EQ(unwritable(LocalRequest{"GET", "/", {}, ""}).body, "page");
}

// A FIFO planted at the trace path, with or without a reader at its other
// end: the page still loads and nothing is written into the FIFO.
TEST_F(CallEndpoint, TraceLeavesAFifoAlone) {
  ASSERT_EQ(mkfifo(tracePath_.c_str(), 0666), 0);
  // The two cases fail differently: with no reader, a plain open for writing blocks until one
  // arrives; with a reader it succeeds, and the line would go into the FIFO.
  for (bool withReader : {false, true}) {
    SCOPED_TRACE(withReader ? "a reader waits" : "no reader");
    // O_NONBLOCK lets the reading end open at once although nobody is writing.
    int reader = withReader ? open(tracePath_.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    // Served on another thread so that a blocked open shows up as a timeout, not as a test that
    // hangs.
    auto served = std::async(std::launch::async, [&] { return call("/", "", "GET").body; });
    if (served.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Unblock the writer so the test can end, then fail.
      int unblock = open(tracePath_.c_str(), O_RDONLY | O_NONBLOCK);
      ADD_FAILURE() << "serving \"/\" blocked on the FIFO";
      // The lambda uses locals and the fixture by reference, so it must finish before the test
      // goes on.
      served.wait();
      close(unblock);
    } else {
      EXPECT_EQ(served.get(), "page");
    }
    if (reader >= 0) {
      char buf[64];
      // 0 means no writer has the FIFO open and -1 that nothing is there to read yet; a positive
      // count would be trace text.
      EXPECT_LE(read(reader, buf, sizeof buf), 0);
      close(reader);
    }
  }
  EXPECT_EQ(passed_, (std::vector<std::string>{"GET /", "GET /"}));
}

TEST_F(CallEndpoint, BodyIsReadUpToOneMebibyte) {
  // Exactly 1 MiB holding a valid array is read whole.
  std::string key(kMaxCallBody - 4, 'k');
  // The brackets and quotes add the 4 bytes taken off above, so the body fills the limit exactly.
  auto r = call("/ipc/SaveKey", "[\"" + key + "\"]");
  EXPECT_EQ(r.status, 200);
  // This error comes from the app, not the endpoint, so the long key was parsed and accepted as an
  // argument.
  EXPECT_EQ(r.body, R"({"__err":"请先完成登录","data":null})" "\n");
  // One byte more and the array is cut.
  EXPECT_EQ(call("/ipc/SaveKey", "[\"" + key + "k\"]").body, R"({"__err":"bad json"})");
  // White space after a 1 MiB array is not read at all.
  EXPECT_EQ(call("/ipc/SaveKey", "[\"" + key + "\"]" + std::string(100, ' ')).status, 200);
}

}  // namespace
}  // namespace orvane::app
