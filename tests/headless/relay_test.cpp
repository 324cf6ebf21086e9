// orvane-relay as a user runs it: configuration, status lines, signals, exit codes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sim_agent.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// orvane-relay as a user runs it, its home the test's.
ChildProcess startRelay(const fs::path& home) {
  // With no arguments the relay must find its configuration through HOME.
  return ChildProcess({ORVANE_RELAY_BIN}, ChildOptions().set("HOME", home.string()));
}

// The status lines it has printed so far, one JSON record each.
std::vector<Json> statusLines(const ChildProcess& p) {
  std::vector<Json> lines;
  const std::string out = p.out();
  std::size_t start = 0;
  // Stops at the last newline, so a record caught half written is not parsed.
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(Json::parse(out.substr(start, nl - start)));
  return lines;
}

// Gives each test an empty home folder with no config in it; a test writes the config it needs
// before starting the relay.
class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("orvane-relay-test-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_ / ".tandemix");
  }
  void TearDown() override { fs::remove_all(home_); }

  void writeConfig(const std::string& content) {
    std::ofstream(home_ / ".tandemix" / "desktop.json") << content;
  }
  void writeConfig(const std::string& server, const std::string& token, const std::string& key) {
    // Building the text with Json escapes the values, while the overload above takes raw text so
    // that broken files can be written too.
    writeConfig(Json{{"server", server}, {"agent_token", token}, {"official_key", key}, {"username", "u"}}.dump());
  }

  fs::path home_;
};

TEST_F(Headless, UnusableConfigurationExits2) {
  // Both values contain the same marker, so one search of stderr shows whether either leaked.
  const std::string token = "tok-SECRET-1234", key = "key-SECRET-5678";
  struct Case {
    const char* name;
    // nullopt means that no file is written at all, which differs from a file with unusable
    // content.
    std::optional<std::string> content;
    const char* mentions;
  };
  // The cut-off case ends inside the key's string, where a parser's error message could quote the
  // text around the fault, key included.
  const Case cases[] = {
      {"no file", std::nullopt, "desktop.json"},
      {"no token", Json{{"server", "http://127.0.0.1:1"}, {"official_key", key}}.dump(), "agent_token"},
      {"no key", Json{{"server", "http://127.0.0.1:1"}, {"agent_token", token}}.dump(), "official_key"},
      {"no server", Json{{"agent_token", token}, {"official_key", key}}.dump(), "server"},
      {"cut off inside the key", "{\"agent_token\":\"" + token + "\",\"official_key\":\"" + key, "desktop.json"},
      {"not an object", "[]", "desktop.json"},
  };
  for (const auto& c : cases) {
    // Without this a case that writes no file would find the one left by the case before it.
    fs::remove(home_ / ".tandemix" / "desktop.json");
    if (c.content) writeConfig(*c.content);
    ChildProcess p = startRelay(home_);
    EXPECT_EQ(p.waitExit(), 2) << c.name;
    const std::string err = p.err();
    // Stdout carries status records for programs, so a run that never starts relaying must leave
    // it empty.
    EXPECT_EQ(p.out(), "") << c.name;
    // Exactly one newline: the whole complaint is a single line for the user.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << p.err();
    EXPECT_NE(p.err().find(c.mentions), std::string::npos) << c.name << ": " << p.err();
    EXPECT_EQ(p.err().find("SECRET"), std::string::npos) << c.name << ": " << p.err();
  }
}

TEST_F(Headless, StatusLinesAndStopOnSignal) {
  // Each signal gets a fresh simulator and a fresh process, so the line counts below start from
  // zero.
  for (int sig : {SIGTERM, SIGINT}) {
    SimProcess sim;
    writeConfig(sim.platformUrl(), "agent-token-demo", "sk-test");
    ChildProcess p = startRelay(home_);
    ASSERT_TRUE(eventually([&] {
      auto lines = statusLines(p);
      return !lines.empty() && lines.back()["online"] == true;
    })) << p.err();
    p.signal(sig);
    EXPECT_EQ(p.waitExit(), 0);
    auto lines = statusLines(p);
    // One line for going online and one for the stop. The size is asserted because the lines below
    // index into the vector.
    ASSERT_EQ(lines.size(), 2u) << p.out();
    EXPECT_EQ(lines[0]["detail"], "在线");
    EXPECT_EQ(lines[1]["online"], false);
    EXPECT_EQ(lines[1]["detail"], "connection closed: agent stopped");
    // Compact, in the status record's own form.
    const std::string offline = "{\"online\":false,\"detail\":\"connection closed: agent stopped\",";
    const std::string out = p.out();
    // Compares the raw bytes after the first newline, since parsing would hide a change in spacing
    // or field order. The expected text ends at a comma, so later fields are left unchecked.
    EXPECT_EQ(out.substr(out.find('\n') + 1, offline.size()), offline);
    EXPECT_EQ(p.out().find("agent-token-demo"), std::string::npos);
    EXPECT_EQ(p.err().find("agent-token-demo"), std::string::npos);
    EXPECT_EQ(p.err().find("sk-test"), std::string::npos);
  }
}

TEST_F(Headless, RejectedTokenExits3) {
  SimProcess sim;
  writeConfig(sim.platformUrl(), "agent-token-demo", "sk-test");
  ChildProcess p = startRelay(home_);
  ASSERT_TRUE(eventually([&] {
    auto lines = statusLines(p);
    return !lines.empty() && lines.back()["online"] == true;
  }));
  // The platform's side closes the tunnel with the code and reason for a rejected token. No signal
  // is sent, so the relay has to exit by itself.
  ASSERT_EQ(httpPost(sim.platformUrl() + "/_sim/tunnel/close", R"({"code":4001,"reason":"invalid_agent_token"})").status,
            200);
  EXPECT_EQ(p.waitExit(), 3);
  auto lines = statusLines(p);
  // Three lines in order: online, the connection lost, then the token found invalid. Only the last
  // carries token_invalid, so a reader of the middle line sees an ordinary disconnection.
  ASSERT_EQ(lines.size(), 3u) << p.out();
  EXPECT_FALSE(lines[1].contains("token_invalid"));
  EXPECT_EQ(lines[2]["token_invalid"], true);
  EXPECT_EQ(lines[2]["detail"], "登录已失效（绑定码被重置或在其他设备登录）");
}

}  // namespace
}  // namespace orvane::testing
