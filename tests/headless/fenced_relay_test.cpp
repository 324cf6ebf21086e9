// orvane-relay inside the fence its systemd units put it in, rebuilt with
// bubblewrap (no systemd runs here): a read-only root, a read-only home but
// for the configuration folder, a private /tmp, a minimal /dev, its own
// process, IPC and host name spaces, no capabilities, no new privileges;
// and, through service_fence.py, the units' system call filter and socket
// families, no memory that becomes executable, and files made for the user
// alone. It must come up, tell its manager so, relay a request and stop
// cleanly.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "common/base64.h"
#include "notify_socket.h"
#include "sim_agent.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// The manager's notify socket is in `home`, as systemd's is in the runtime
// folder: read-only to the relay, which may still send to it.
// The fence script and the relay are bound in again after the private /tmp,
// for a checkout or build that lives under /tmp.
std::vector<std::string> fenced(const fs::path& home) {
  const std::string h = home.string(), config = (home / ".tandemix").string();
  const std::string script = ORVANE_SOURCE_DIR "/tests/headless/service_fence.py", relay = ORVANE_RELAY_BIN;
  return {"/usr/bin/bwrap", "--ro-bind", "/", "/", "--tmpfs", "/tmp", "--ro-bind", script, script, "--ro-bind",
          relay, relay, "--ro-bind", h, h, "--bind", config, config,
          "--dev", "/dev", "--proc", "/proc", "--unshare-ipc", "--unshare-pid", "--unshare-uts",
          "--unshare-cgroup-try", "--cap-drop", "ALL", "--new-session", "--die-with-parent", "--",
          "/usr/bin/python3", script, relay};
}

// The relay's own process among those under `root` (the fence's keepers in
// between), found by its name.
pid_t relayUnder(pid_t root) {
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (p != root && name.rfind("orvane-relay", 0) == 0) return p;
    std::error_code gone;  // it ended meanwhile
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(p) + "/task", gone)) {
      std::ifstream children(task.path() / "children");
      for (pid_t c; children >> c;) todo.push_back(c);
    }
  }
  return -1;
}

TEST(FencedRelay, ComesUpRelaysAndStopsInsideTheFence) {
  // The fence forbids writable executable memory, which an emulator's
  // translator needs: a cross build's relay cannot run inside it.
  if (*testEmulator()) GTEST_SKIP() << "under " << testEmulator() << ": the fence leaves no room for the emulator";
  ASSERT_TRUE(fs::exists("/usr/bin/bwrap")) << "bubblewrap is missing (scripts/install.sh installs it)";
  SimProcess sim;
  const fs::path home = fs::temp_directory_path() / ("orvane-fenced-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home / ".tandemix");
  std::ofstream(home / ".tandemix" / "desktop.json")
      << Json{{"server", sim.platformUrl()}, {"agent_token", "agent-token-demo"}, {"official_key", "sk-test"}}.dump();
  NotifySocket manager((home / "notify").string());

  ChildProcess p(fenced(home), ChildOptions()
                                                    .set("HOME", home.string())
                                                    .set("NOTIFY_SOCKET", manager.address())
                                                    .set("ORVANE_TEST_UPSTREAM", sim.providerUrl())
                                                    // The leak check of a sanitizer build needs ptrace,
                                                    // which the fence (rightly) forbids.
                                                    .set("ASAN_OPTIONS", "detect_leaks=0"));
  std::string said;
  ASSERT_TRUE(manager.waitFor("READY=1", &said)) << said << p.err();
  ASSERT_TRUE(manager.waitFor("STATUS=Online", &said)) << said << p.err();

  // A buyer's request through the tunnel to the provider and back.
  Json frame = {{"t", "req"}, {"id", "r1"}, {"method", "POST"}, {"path", "/api/paas/v4/sim/chat"},
                {"query", "prompt=1&completion=2"}, {"body_b64", base64::encode(R"({"model":"glm-4.6"})")}};
  auto r = httpPost(sim.platformUrl() + "/_sim/tunnel/request",
                    Json{{"frame", frame}, {"timeout_ms", scaledMs(30000)}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  Json frames = Json::parse(r.body)["frames"];
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back()["frame"]["t"], "end") << r.body;

  // The ledger beside the configuration, for the user alone.
  struct stat st {};
  ASSERT_TRUE(eventually([&] { return stat((home / ".tandemix" / "ledger.db").c_str(), &st) == 0; })) << p.err();
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  pid_t relay = relayUnder(p.pid());
  ASSERT_GT(relay, 0);
  kill(relay, SIGTERM);
  EXPECT_EQ(p.waitExit(), 0) << p.err();
  EXPECT_TRUE(manager.waitFor("STATUS=Offline: the relay stopped", &said)) << said;
  EXPECT_EQ(p.err().find("sk-test"), std::string::npos);
  fs::remove_all(home);
}

}  // namespace
}  // namespace orvane::testing
