// The pause hook: the seller's program gets each event in its environment,
// its arguments exactly as typed, nothing secret and no descriptor of the
// relay's; a hanging one is killed with what it started; a missing one is
// said at start-up.
#include "headless/pause_hook.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "eventually.h"
#include "run_relay.h"

namespace orvane::headless {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

const std::string kScript = ORVANE_SOURCE_DIR "/tests/headless/record_hook.sh";

class PauseHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvane-pause-hook-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    record_ = (dir_ / "record").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<PauseHook> start(std::vector<std::string> args, std::chrono::milliseconds limit = 30s,
                                   std::size_t maxRunning = 2) {
    PauseHookOptions o;
    o.program = kScript;
    o.args = {record_};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.configPath = "/home/seller/.tandemix/desktop.json";
    o.runLimit = limit;
    o.maxRunning = maxRunning;
    o.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      log_ += line + "\n";
    };
    auto hook = PauseHook::start(std::move(o));
    EXPECT_TRUE(hook) << hook.error();
    return hook ? std::move(*hook) : nullptr;
  }
  std::string record() const {
    std::ifstream in(record_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::size_t ends() const {
    const std::string r = record();
    std::size_t n = 0;
    for (std::size_t at = r.find("end\n"); at != std::string::npos; at = r.find("end\n", at + 1)) ++n;
    return n;
  }
  // Every program that finished its record has also been reaped by the hook
  // (until then the hook would count it as running).
  bool allReaped() const {
    std::ifstream in(record_ + ".pids");
    for (pid_t pid; in >> pid;) {
      if (::kill(pid, 0) == 0 || errno != ESRCH) return false;
    }
    return true;
  }
  std::string log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }

  fs::path dir_;
  std::string record_;
  std::mutex mu_;
  std::string log_;
};

TEST_F(PauseHookTest, EventsArriveWithTheirArgumentsAsTyped) {
  // Something secret in the relay's environment, and a descriptor it left open.
  ::setenv("ORVANE_TEST_SECRET", "sk-should-not-pass", 1);
  const int open = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_EQ(::dup2(open, 47), 47);
  const std::vector<std::string> args = {"two words", "$HOME", "`id`", "a;b|c&&d>e", "'q'\"", "*", "--x=1"};
  {
    auto hook = start(args);
    ASSERT_TRUE(hook);
    hook->fire({true, "hours", "Paused: outside the lending hours, resumes 22:00 UTC+8"});
    ASSERT_TRUE(eventually([&] { return ends() == 1; })) << record();
    hook->fire({false, "", "Lending resumed"});
    ASSERT_TRUE(eventually([&] { return ends() == 2; })) << record();
    // Both ended by themselves: none is left for the hook to stop as it goes.
    ASSERT_TRUE(eventually([&] { return allReaped(); }));
  }
  ::unsetenv("ORVANE_TEST_SECRET");
  ::close(47);
  ::close(open);

  std::string argLines;
  for (const auto& a : args) argLines += "arg=[" + a + "]\n";
  const std::string common = "config=/home/seller/.tandemix/desktop.json\nsecret=unset\nfd47=closed\n" + argLines;
  EXPECT_EQ(record(),
            "event=paused\nreason=hours\ndetail=Paused: outside the lending hours, resumes 22:00 UTC+8\n" + common +
                "end\n"
                "event=resumed\nreason=\ndetail=Lending resumed\n" +
                common + "end\n");
  EXPECT_EQ(log(), "");
}

TEST_F(PauseHookTest, AHangingHookIsKilledWithItsChildAndAFullHookSkips) {
  auto hook = start({"hang"}, 3s, 1);
  ASSERT_TRUE(hook);
  hook->fire({true, "cap", "Paused: 50 tokens lent today reach the daily cap"});
  ASSERT_TRUE(eventually([&] { return record().find("pids=") != std::string::npos; })) << record();
  // One runs already: the next event is skipped and said.
  hook->fire({false, "", "Lending resumed"});
  ASSERT_TRUE(eventually([&] { return log().find("still running, the resumed event is not passed on") !=
                                      std::string::npos; }))
      << log();
  ASSERT_TRUE(eventually([&] { return log().find("(paused) ran past 3 s and was killed") != std::string::npos; }))
      << log();
  const std::string r = record();
  std::istringstream ids(r.substr(r.find("pids=") + 5));
  pid_t script = 0, child = 0;
  ids >> script >> child;
  ASSERT_GT(script, 0);
  ASSERT_GT(child, 0);
  // Gone, or a zombie its new parent has not reaped yet.
  auto gone = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  };
  EXPECT_TRUE(eventually([&] { return gone(script) && gone(child); }));
  EXPECT_EQ(r.find("event=resumed"), std::string::npos) << r;
}

TEST_F(PauseHookTest, AStopKillsAHookStillRunning) {
  auto hook = start({"hang"});
  ASSERT_TRUE(hook);
  hook->fire({true, "quota", "Paused"});
  ASSERT_TRUE(eventually([&] { return record().find("pids=") != std::string::npos; })) << record();
  hook.reset();  // returns: the hook's thread killed and reaped it
  EXPECT_NE(log().find("stopped as the relay ends"), std::string::npos) << log();
}

TEST_F(PauseHookTest, TheProgramIsFoundOrRefusedAtOnce) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const fs::path plain = bin / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  fs::copy_file(kScript, bin / "my-hook");
  const std::string path = "/nonexistent:" + bin.string();
  struct Row {
    std::string program;
    std::string found;     // empty: refused
    const char* message;   // part of the refusal, English
  };
  const Row rows[] = {
      {"my-hook", (bin / "my-hook").string(), nullptr},
      {kScript, kScript, nullptr},
      {"/nonexistent/hook", "", "--on-pause-command: /nonexistent/hook is not an executable file (No such file"},
      {plain.string(), "", "is not an executable file (Permission denied)"},
      {dir_.string(), "", "is not an executable file (Is a directory)"},
      {"no-such-hook", "", "--on-pause-command: no program no-such-hook on PATH"},
      {"not-executable", "", "no program not-executable on PATH"},
  };
  for (const auto& r : rows) {
    auto found = findProgram(r.program, path.c_str(), Lang::En);
    if (r.found.empty()) {
      ASSERT_FALSE(found) << r.program;
      EXPECT_NE(found.error().find(r.message), std::string::npos) << found.error();
    } else {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(*found, r.found);
    }
  }
  auto zh = findProgram("no-such-hook", path.c_str(), Lang::Zh);
  ASSERT_FALSE(zh);
  EXPECT_EQ(zh.error(), "--on-pause-command：PATH 中没有程序 no-such-hook");
}

// The relay says a missing program before anything else, and exits 2; an
// argument without a program is a usage error.
TEST_F(PauseHookTest, TheRelayRefusesAMissingProgramAtStartUp) {
  struct Row {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    const char* said;
  };
  const Row rows[] = {
      {{"--on-pause-command", "/nonexistent/hook", "--on-pause-arg", "x"}, {},
       "orvane-relay: --on-pause-command: /nonexistent/hook is not an executable file"},
      {{"--on-pause-command=no-such-hook"}, testing::kChinese, "orvane-relay: --on-pause-command：PATH 中没有程序 no-such-hook"},
      {{"--on-pause-arg", "x"}, {}, "orvane-relay: --on-pause-arg needs --on-pause-command"},
      {{"--on-pause-arg", "x"}, testing::kChinese, "--on-pause-arg 需要同时给出 --on-pause-command"},
  };
  for (const auto& r : rows) {
    auto run = testing::runRelay(r.args, dir_.string(), "", r.env);
    EXPECT_EQ(run.exit, 2) << run.err;
    EXPECT_NE(run.err.find(r.said), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace orvane::headless
