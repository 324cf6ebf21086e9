// login, set-key and stats as a user types them: on a terminal and through
// standard input, against the loopback platform; the configuration file's
// bytes and mode after each.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/config.h"
#include "run_relay.h"
#include "sim_agent.h"
#include "sim_process.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Runs the program against a simulated platform and compares the exit code, the output and the
// configuration file, byte for byte, with what each command should leave. One SimProcess serves
// the whole suite, so every test first resets its account and gets a fresh home directory.
// Expected files are built with the application's own encodeConfig, so they follow its format. The
// tables run several rows in one home directory, and each row has to set up or clear the file
// itself. Commands that fail at their work exit with 1; wrong usage or a configuration the relay
// cannot run with gives 2.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Permission bits only, with the file type masked off. A file that cannot be examined gives 0,
// which fails the comparisons with 0600 and 0700 instead of passing unnoticed.
unsigned modeOf(const fs::path& p) {
  struct stat st{};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// All four arguments are strings, so a swapped pair compiles without a word: the order is server,
// token, key, user.
std::string config(const std::string& server, const std::string& token, const std::string& key,
                   const std::string& user) {
  return app::encodeConfig({server, token, key, user});
}

class Commands : public ::testing::Test {
 protected:
  // Started once for the suite and not per test, so whatever a test changes in it lasts until the
  // next reset.
  static void SetUpTestSuite() { sim_ = new SimProcess(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvane-cmd-XXXXXX").string();
    // mkdtemp writes the generated name over the X's in place, which is why it gets the string's
    // own buffer. home_ is set only after that succeeded.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    // Drops the answers an earlier test may have put in place, such as the failing stats routes.
    ASSERT_EQ(httpPost(sim_->platformUrl() + "/_sim/account/reset", "{}").status, 200);
  }
  void TearDown() override { fs::remove_all(home_); }

  fs::path file() const { return home_ / ".tandemix" / "desktop.json"; }
  // Sets up the file as an earlier run would have left it, readable and writable by its owner
  // only. The stream is a temporary, so it is flushed and closed before the permissions are set
  // and the program reads the file.
  void write(const std::string& content) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << content;
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  }
  std::string platform() const { return sim_->platformUrl(); }

  static SimProcess* sim_;
  fs::path home_;
};
SimProcess* Commands::sim_ = nullptr;

// The token the simulated platform issues to the demo user; a successful login must store exactly
// this.
const std::string kToken = "agent-token-demo";
const std::string kNoKeyMessage = std::string("请粘贴官方 key（在智谱开放平台 ") + ORVANE_PROVIDER_CONSOLE_TEXT + " 控制台创建）";

TEST_F(Commands, LoginWritesWhatTheWizardWrites) {
  // The platform's address is known only once it runs, so "@" stands for it in extraArgs and
  // before, and after is a function that receives it.
  struct Case {
    const char* name;
    bool terminal;
    std::optional<std::string> before;  // file content, none: no file
    std::vector<std::string> extraArgs;
    const char* user;
    const char* password;
    int exit;
    std::string errText;  // stderr holds this (empty: nothing but prompts)
    std::function<std::optional<std::string>(const std::string& platform)> after;  // none: the file is unchanged
  };
  // Points at a loopback port where no platform is expected to answer. The unreachable row uses it
  // as it is, while other rows pass --server and must end with the new server, token and user but
  // still the key sk-kept.
  const std::string keep = config("http://127.0.0.1:1", "old-token", "sk-kept", "old");
  const Case cases[] = {
      {"first sign-in, standard input", false, std::nullopt, {"--server", "@"}, "demo", "demo-pass", 0, "",
       [](const std::string& p) { return config(p, kToken, "", "demo"); }},
      {"first sign-in, terminal", true, std::nullopt, {"--server", "@"}, "demo", "demo-pass", 0, "",
       [](const std::string& p) { return config(p, kToken, "", "demo"); }},
      {"again with a key saved, user name trimmed", true, config("@", "old-token", "sk-kept", "old"), {}, "  demo ",
       "demo-pass", 0, "", [](const std::string& p) { return config(p, kToken, "sk-kept", "demo"); }},
      {"--server elsewhere keeps the key", false, keep, {"--server", "@"}, "demo", "demo-pass", 0, "",
       [](const std::string& p) { return config(p, kToken, "sk-kept", "demo"); }},
      {"wrong password", false, keep, {"--server", "@"}, "demo", "nope", 1, "用户名或密码错误\n", nullptr},
      {"wrong password, terminal", true, std::nullopt, {"--server", "@"}, "demo", "nope", 1, "用户名或密码错误\n",
       nullptr},
      {"unreachable platform", false, keep, {}, "demo", "demo-pass", 1, "连不上平台 http://127.0.0.1:1：", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share home_, so the file of the previous row has to go, or a first sign-in would find
    // one.
    fs::remove_all(home_ / ".tandemix");
    auto fill = [&](std::string s) {
      // Replaces every "@" in turn. This ends only because the platform's address contains none
      // itself.
      for (auto at = s.find('@'); at != std::string::npos; at = s.find('@')) s.replace(at, 1, platform());
      return s;
    };
    // Holds the text after filling in, so that a failed login is compared with the bytes really
    // written.
    std::optional<std::string> before;
    if (c.before) {
      before = fill(*c.before);
      write(*before);
    }
    std::vector<std::string> args{"login"};
    for (const auto& a : c.extraArgs) args.push_back(a == "@" ? platform() : a);
    // On a terminal each answer is paired with the prompt it belongs to; otherwise both lines are
    // handed over at once through standard input.
    RelayRun r = c.terminal ? runRelayOnTerminal(args, home_.string(),
                                                 {{"用户名: ", std::string(c.user) + "\n"},
                                                  {"密码: ", std::string(c.password) + "\n"}},
                                                 kChinese)
                            : runRelay(args, home_.string(), std::string(c.user) + "\n" + c.password + "\n", kChinese);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    if (c.errText.empty()) {
      // Works on bytes: anything made of the bytes of the prompt characters passes, in whatever
      // order, while a Latin letter or a digit, as in an error text, fails.
      EXPECT_EQ(r.err.find_first_not_of("<>用户名密码: "), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find(c.errText), std::string::npos) << r.err;
    }
    if (c.exit == 0) {
      EXPECT_NE(r.out.find("✓ 已绑定 demo\n"), std::string::npos) << r.out;
    }
    if (c.terminal) {
      // The name is echoed, the password never; the prompts came only because it is a terminal.
      EXPECT_NE(r.terminal.find("demo"), std::string::npos) << r.terminal;
      EXPECT_EQ(r.terminal.find(c.password), std::string::npos) << r.terminal;
      EXPECT_NE(r.err.find("<密码: >"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err.find("密码: "), std::string::npos) << r.err;
    }
    if (c.after) {
      EXPECT_EQ(readFile(file()), *c.after(platform()));
      EXPECT_EQ(modeOf(file()), 0600u);
      // The folder's mode is checked only when login had to create it. Otherwise write() made it,
      // with whatever the umask gave.
      if (!before) {
        EXPECT_EQ(modeOf(file().parent_path()), 0700u);
      }
    } else if (before) {
      // A failed sign-in must not touch the saved token or key, and below, must not create a file
      // where there was none.
      EXPECT_EQ(readFile(file()), *before);
    } else {
      EXPECT_FALSE(fs::exists(file()));
    }
    // Nothing but the file in its folder: no scratch copy left behind.
    if (fs::exists(file().parent_path())) {
      std::size_t entries = 0;
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(file().parent_path())) ++entries;
      // At most one, since a failed first login may leave the folder empty.
      EXPECT_LE(entries, 1u);
    }
  }
}

TEST_F(Commands, SetKeyTrimsChecksAndSaves) {
  // The host is not the simulated platform, yet the rows built on it succeed, so set-key needs no
  // answer from a platform.
  const std::string signedIn = config("http://p.example", "tok", "", "alice");
  struct Case {
    const char* name;
    bool terminal;
    std::optional<std::string> before;
    std::string typed;
    int exit;
    std::string errText;
    std::optional<std::string> after;  // none: unchanged
  };
  // White space is trimmed from both ends, the ideographic space U+3000 included, and a key
  // without a final newline is accepted. Two lines are refused as a whole; the first is not taken
  // as the key. The errors are expected in Chinese although these runs do not ask for that
  // language.
  const Case cases[] = {
      {"standard input, white space around", false, signedIn, " \t sk-new.key \n", 0, "",
       config("http://p.example", "tok", "sk-new.key", "alice")},
      {"terminal", true, signedIn, "  sk-typed  \n", 0, "", config("http://p.example", "tok", "sk-typed", "alice")},
      {"replaces a key", false, config("http://p.example", "tok", "sk-old", "alice"), "sk-2", 0, "",
       config("http://p.example", "tok", "sk-2", "alice")},
      {"blank", false, signedIn, " \n\u3000\n", 1, kNoKeyMessage + "\n", std::nullopt},
      {"blank, terminal", true, signedIn, "   \n", 1, kNoKeyMessage + "\n", std::nullopt},
      {"line break inside", false, signedIn, "sk-first\nsk-second\n", 1, std::string(app::kKeyControlMessage) + "\n",
       std::nullopt},
      {"not signed in", false, config("http://p.example", "", "", ""), "sk-x\n", 1, "请先完成登录\n", std::nullopt},
      {"no file", false, std::nullopt, "sk-x\n", 1, "请先完成登录\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / ".tandemix");
    if (c.before) write(*c.before);
    RelayRun r = c.terminal ? runRelayOnTerminal({"set-key"}, home_.string(), {{"key", c.typed}})
                            : runRelay({"set-key"}, home_.string(), c.typed);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    if (!c.errText.empty()) {
      // Compares only the end of stderr, because on a terminal the prompt comes before the
      // message. Taking the smaller of the two sizes keeps the subtraction from wrapping: with 4
      // bytes of output and 10 expected, it starts at 0 and the comparison simply fails.
      EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), c.errText.size())), c.errText);
    }
    if (c.terminal) {
      // Every key typed in the table starts with this, so finding it in the transcript would mean
      // that the input was echoed.
      EXPECT_EQ(r.terminal.find("sk-"), std::string::npos) << r.terminal;
    }
    EXPECT_EQ(r.out.find("sk-"), std::string::npos) << r.out;
    if (c.after) {
      EXPECT_EQ(readFile(file()), *c.after);
      EXPECT_EQ(modeOf(file()), 0600u);
    } else if (c.before) {
      EXPECT_EQ(readFile(file()), *c.before);
    } else {
      EXPECT_FALSE(fs::exists(file()));
    }
  }
}

// Arguments can show up in process listings and shell history, so a key given there is a usage
// error in each form: as a bare word, as an option's value and after an equals sign.
TEST_F(Commands, KeyIsNeverAnArgument) {
  // Signed in beforehand, so that a missing login cannot be the reason for the refusal.
  write(config(platform(), kToken, "", "demo"));
  for (std::vector<std::string> args : {std::vector<std::string>{"set-key", "sk-inline"},
                                        std::vector<std::string>{"set-key", "--key", "sk-inline"},
                                        std::vector<std::string>{"set-key", "--key=sk-inline"}}) {
    RelayRun r = runRelay(args, home_.string(), "");
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(r.err.find("usage: orvane-relay"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(readFile(file()), config(platform(), kToken, "", "demo"));
}

TEST_F(Commands, StatsTableJsonAndFailures) {
  const std::string signedIn = config(platform(), kToken, "sk", "demo");
  write(signedIn);
  RelayRun table = runRelay({"stats"}, home_.string(), "", kChinese);
  EXPECT_EQ(table.exit, 0) << table.err;
  RelayRun english = runRelay({"stats"}, home_.string());
  EXPECT_EQ(english.exit, 0) << english.err;
  for (const char* label : {"Requests today", "Tokens today", "Value today", "Active keys", "Codes on sale",
                            "Requests, all time", "Recent models · last 7 days", "yesterday "})
    EXPECT_NE(english.out.find(label), std::string::npos) << label << "\n" << english.out;
  for (const char* label : {"demo · ", "今日请求", "今日 Tokens", "今日折算产值", "有效 Key", "在售兑换码", "历史累计请求",
                            "近 7 天请求", "近期模型", "用量 Top Key", "¥", "昨日 "})
    EXPECT_NE(table.out.find(label), std::string::npos) << label << "\n" << table.out;

  RelayRun json = runRelay({"stats", "--json"}, home_.string());
  EXPECT_EQ(json.exit, 0) << json.err;
  // The expected figures come from the simulated platform itself, so the test holds whatever
  // numbers it serves.
  Json expected = Json::parse(httpGet(platform() + "/_sim/account/stats").body);
  // Throws if stdout holds anything besides one JSON document, which fails the test.
  Json got = Json::parse(json.out);
  EXPECT_EQ(got["today"]["requests"], expected["today"]["requests"]);
  EXPECT_EQ(got["total"], expected["total"]);
  EXPECT_TRUE(got["models"].is_array());

  struct Case {
    const char* name;
    std::string content;
    std::string override;  // the platform's stats route, as /_sim/account/config takes it
    std::string err;
  };
  // The platform's own error message is shown when it sends one, and the bare HTTP status
  // otherwise. The last two rows need no override: the configuration alone makes them fail.
  const Case failures[] = {
      {"rejected token", signedIn, R"({"stats":{"status":401,"json":{"error":{"message":"invalid_agent_token"}}}})",
       "invalid_agent_token\n"},
      {"no message", signedIn, R"({"stats":{"status":502}})", "HTTP 502\n"},
      {"not signed in", config(platform(), "", "", ""), "{}", "请先完成登录\n"},
      {"unreachable platform", config("http://127.0.0.1:1", kToken, "sk", "demo"), "{}", "连不上平台："},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    write(c.content);
    // Resetting comes first, because the override of the previous row would otherwise still be in
    // force.
    ASSERT_EQ(httpPost(platform() + "/_sim/account/reset", "{}").status, 200);
    ASSERT_EQ(httpPost(platform() + "/_sim/account/config", c.override).status, 200);
    // --json does not change how failures are told: plain text on stderr and nothing on stdout, so
    // a script reading stdout gets no half-written document.
    for (bool asJson : {false, true}) {
      RelayRun r = runRelay(asJson ? std::vector<std::string>{"stats", "--json"} : std::vector<std::string>{"stats"},
                            home_.string());
      EXPECT_EQ(r.exit, 1);
      EXPECT_EQ(r.out, "");
      // Only the start is compared, as the unreachable row is followed by a cause that depends on
      // the system.
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    }
    EXPECT_EQ(readFile(file()), c.content);
  }
}

TEST_F(Commands, ConfigOptionNamesTheFileForEveryCommand) {
  // Neither the file nor its folder exists yet; login has to create both.
  fs::path other = home_ / "accounts" / "work.json";
  RelayRun login =
      runRelay({"login", "--config", other.string(), "--server", platform()}, home_.string(), "demo\ndemo-pass\n");
  EXPECT_EQ(login.exit, 0) << login.err;
  // Here the option comes before the command and uses an equals sign, the other spelling from the
  // login above. The key must be added to the file login wrote, keeping its server, token and
  // user.
  RelayRun key = runRelay({"--config=" + other.string(), "set-key"}, home_.string(), "sk-work\n");
  EXPECT_EQ(key.exit, 0) << key.err;
  EXPECT_EQ(readFile(other), config(platform(), kToken, "sk-work", "demo"));
  EXPECT_EQ(modeOf(other), 0600u);
  EXPECT_FALSE(fs::exists(file()));
  RelayRun stats = runRelay({"stats", "--json", "--config", other.string()}, home_.string());
  EXPECT_EQ(stats.exit, 0) << stats.err;
  // The same home without --config finds no default file, so the account set up in the other file
  // must not be picked up.
  RelayRun none = runRelay({"stats"}, home_.string());
  EXPECT_EQ(none.err, "请先完成登录\n");
}

// The relay run before it is set up says what to do: no file, a file short of
// what it needs, a file that is no configuration. It never starts.
TEST_F(Commands, RelayRefusesAConfigurationItCannotRunWith) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    const char* en;
    const char* zh;
  };
  const Case cases[] = {
      {"no file", std::nullopt, "no configuration ", "还没有配置 "},
      {"signed in, no key", config(platform(), kToken, "", "demo"), "has no \"official_key\"", "缺少 \"official_key\""},
      {"not JSON", std::string("{not json"), "cannot read the configuration ", "无法读取配置 "},
  };
  for (const auto& c : cases) {
    // Every row writes or removes the file, so none depends on the one before. Removing a file
    // that does not exist is no error for fs::remove.
    if (c.content) write(*c.content);
    else fs::remove(file());
    for (bool zh : {false, true}) {
      // No command word means running the relay itself. An accepted configuration would start it,
      // so each of these must be refused for the call to return with 2.
      RelayRun r = zh ? runRelay({}, home_.string(), "", kChinese) : runRelay({}, home_.string());
      EXPECT_EQ(r.exit, 2) << c.name;
      EXPECT_NE(r.err.find(zh ? c.zh : c.en), std::string::npos) << c.name << ": " << r.err;
      // The reason has to be given in the program's own words, not as the system's error text.
      EXPECT_EQ(r.err.find("No such file"), std::string::npos) << c.name << ": " << r.err;
    }
  }
}

}  // namespace
}  // namespace orvane::testing
