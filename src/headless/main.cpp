// orvane-relay: the relay without a desktop, for servers and NAS boxes.
// Reads the desktop program's configuration file, runs the agent, and prints
// every status change as one line of JSON on stdout. Logs go to stderr.
//
// Exit status: 0 after SIGINT/SIGTERM, 2 when the configuration is unusable,
// 3 when the platform rejected the agent token (signing in again is needed;
// restarting would not help).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "app/config.h"
#include "common/fd_limit.h"
#include "orvane/settings.h"

namespace {

constexpr int kExitConfig = 2;
constexpr int kExitTokenRejected = 3;
constexpr auto kStopWait = std::chrono::seconds(3);

// A reader's message may quote what it last read of the file; the file holds
// secrets, so that part never reaches the log.
std::string redact(std::string text, const orvane::app::Config& partial) {
  if (auto at = text.find("; last read:"); at != std::string::npos) text.erase(at);
  for (const std::string* secret : {&partial.AgentToken, &partial.OfficialKey}) {
    if (secret->empty()) continue;
    for (auto at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at))
      text.replace(at, secret->size(), "***");
  }
  return text;
}

void printStatus(const orvane::agent::Status& s) {
  std::string line = orvane::agent::statusJson(s);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  using namespace orvane;
  raiseFileLimit();
  const std::string path = app::configPath();
  app::ConfigLoad load = app::LoadConfig();
  if (load.err) {
    std::fprintf(stderr, "orvane-relay: cannot read the configuration %s: %s\n", path.c_str(),
                 redact(*load.err, load.config).c_str());
    return kExitConfig;
  }
  app::Config cfg = load.config;
  std::vector<const char*> missing;
  if (cfg.Server.empty()) missing.push_back("\"server\"");
  if (cfg.AgentToken.empty()) missing.push_back("\"agent_token\"");
  if (cfg.OfficialKey.empty()) missing.push_back("\"official_key\"");
  if (!missing.empty()) {
    std::string names;
    for (const char* m : missing) names += (names.empty() ? "" : ", ") + std::string(m);
    std::fprintf(stderr,
                 "orvane-relay: the configuration %s has no %s; set the relay up with the desktop program first\n",
                 path.c_str(), names.c_str());
    return kExitConfig;
  }
  // Same as the desktop program at start-up: a server on the retired domain
  // means the current default one.
  if (cfg.Server.find(settings::kLegacyServerDomain) != std::string::npos) cfg.Server = settings::kDefaultServer;

  // Signals are taken by sigwait below; every thread started from here on
  // inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);  // the agent's run ended by itself
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  agent::Options opts;
#ifdef ORVANE_RELAY_UPSTREAM_BASE
  opts.upstreamBase = ORVANE_RELAY_UPSTREAM_BASE;  // a build whose provider is elsewhere (tests: loopback)
#endif
  auto a = agent::Agent::New({cfg.Server, cfg.AgentToken, cfg.OfficialKey}, printStatus, opts);
  std::atomic<bool> ended{false};
  std::thread runner([&] {
    a->Run();
    ended = true;
    kill(getpid(), SIGUSR1);
  });

  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig != SIGUSR1) break;
    if (ended) {
      runner.join();
      return a->Status().TokenInvalid ? kExitTokenRejected : 0;
    }
  }

  a->Stop();
  sigset_t runEnd;
  sigemptyset(&runEnd);
  sigaddset(&runEnd, SIGUSR1);
  timespec limit{};
  auto deadline = std::chrono::steady_clock::now() + kStopWait;
  while (!ended) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    limit.tv_sec = static_cast<time_t>(ns / 1000000000);
    limit.tv_nsec = static_cast<long>(ns % 1000000000);
    sigtimedwait(&runEnd, nullptr, &limit);
  }
  if (!ended) {
    std::fflush(stdout);
    _exit(0);  // the agent did not finish in time; leave without waiting for it
  }
  runner.join();
  return 0;
}
