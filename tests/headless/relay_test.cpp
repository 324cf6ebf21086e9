// orvane-relay as a user runs it: configuration, status lines, signals, exit codes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tunnel/sim_agent.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RelayProcess {
 public:
  explicit RelayProcess(const std::string& home) {
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      setenv("HOME", home.c_str(), 1);
      execl(ORVANE_RELAY_BIN, ORVANE_RELAY_BIN, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~RelayProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  // Reads what is there without blocking longer than `wait`.
  void drain(std::chrono::milliseconds wait = 0ms) {
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(p, 2, static_cast<int>(wait.count())) <= 0) return;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n > 0) (i == 0 ? stdout_ : stderr_).append(buf, static_cast<std::size_t>(n));
    }
  }

  std::vector<Json> statusLines() {
    drain();
    std::vector<Json> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = stdout_.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(Json::parse(stdout_.substr(start, nl - start)));
    return lines;
  }

  // Exit status once the process has ended, within `limit`; -1 otherwise.
  int waitExit(std::chrono::milliseconds limit = 30s) {
    int status = -1;
    bool done = eventually(
        [&] {
          drain(5ms);
          return waitpid(pid_, &status, WNOHANG) == pid_;
        },
        limit);
    if (!done) return -1;
    pid_ = -1;
    drain();
    drain();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void signal(int sig) { kill(pid_, sig); }

  std::string stdout_, stderr_;

 private:
  int pid_ = -1;
  int out_ = -1, err_ = -1;
};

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
    writeConfig(Json{{"server", server}, {"agent_token", token}, {"official_key", key}, {"username", "u"}}.dump());
  }

  fs::path home_;
};

TEST_F(Headless, UnusableConfigurationExits2) {
  const std::string token = "tok-SECRET-1234", key = "key-SECRET-5678";
  struct Case {
    const char* name;
    std::optional<std::string> content;
    const char* mentions;
  };
  const Case cases[] = {
      {"no file", std::nullopt, "desktop.json"},
      {"no token", Json{{"server", "http://127.0.0.1:1"}, {"official_key", key}}.dump(), "agent_token"},
      {"no key", Json{{"server", "http://127.0.0.1:1"}, {"agent_token", token}}.dump(), "official_key"},
      {"no server", Json{{"agent_token", token}, {"official_key", key}}.dump(), "server"},
      {"cut off inside the key", "{\"agent_token\":\"" + token + "\",\"official_key\":\"" + key, "desktop.json"},
      {"not an object", "[]", "desktop.json"},
  };
  for (const auto& c : cases) {
    fs::remove(home_ / ".tandemix" / "desktop.json");
    if (c.content) writeConfig(*c.content);
    RelayProcess p(home_.string());
    EXPECT_EQ(p.waitExit(), 2) << c.name;
    EXPECT_EQ(p.stdout_, "") << c.name;
    EXPECT_EQ(std::count(p.stderr_.begin(), p.stderr_.end(), '\n'), 1) << c.name << ": " << p.stderr_;
    EXPECT_NE(p.stderr_.find(c.mentions), std::string::npos) << c.name << ": " << p.stderr_;
    EXPECT_EQ(p.stderr_.find("SECRET"), std::string::npos) << c.name << ": " << p.stderr_;
  }
}

TEST_F(Headless, StatusLinesAndStopOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SimProcess sim;
    writeConfig(sim.platformUrl(), "agent-token-demo", "sk-test");
    RelayProcess p(home_.string());
    ASSERT_TRUE(eventually([&] {
      auto lines = p.statusLines();
      return !lines.empty() && lines.back()["online"] == true;
    })) << p.stderr_;
    p.signal(sig);
    EXPECT_EQ(p.waitExit(), 0);
    auto lines = p.statusLines();
    ASSERT_EQ(lines.size(), 2u) << p.stdout_;
    EXPECT_EQ(lines[0]["detail"], "在线");
    EXPECT_EQ(lines[1]["online"], false);
    EXPECT_EQ(lines[1]["detail"], "connection closed: agent stopped");
    // Compact, in the status record's own form.
    const std::string offline = "{\"online\":false,\"detail\":\"connection closed: agent stopped\",";
    EXPECT_EQ(p.stdout_.substr(p.stdout_.find('\n') + 1, offline.size()), offline);
    EXPECT_EQ(p.stdout_.find("agent-token-demo"), std::string::npos);
    EXPECT_EQ(p.stderr_.find("agent-token-demo"), std::string::npos);
    EXPECT_EQ(p.stderr_.find("sk-test"), std::string::npos);
  }
}

TEST_F(Headless, RejectedTokenExits3) {
  SimProcess sim;
  writeConfig(sim.platformUrl(), "agent-token-demo", "sk-test");
  RelayProcess p(home_.string());
  ASSERT_TRUE(eventually([&] {
    auto lines = p.statusLines();
    return !lines.empty() && lines.back()["online"] == true;
  }));
  ASSERT_EQ(httpPost(sim.platformUrl() + "/_sim/tunnel/close", R"({"code":4001,"reason":"invalid_agent_token"})").status,
            200);
  EXPECT_EQ(p.waitExit(), 3);
  auto lines = p.statusLines();
  ASSERT_EQ(lines.size(), 3u) << p.stdout_;
  EXPECT_FALSE(lines[1].contains("token_invalid"));
  EXPECT_EQ(lines[2]["token_invalid"], true);
  EXPECT_EQ(lines[2]["detail"], "登录已失效（绑定码被重置或在其他设备登录）");
}

}  // namespace
}  // namespace orvane::testing
