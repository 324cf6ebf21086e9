// One relay Agent for the soak bench, printing every status change as a line
// of JSON, until SIGTERM or SIGINT.
//   orvane_soak_agent <server> <token> <provider base> <key> [max delay ms] [ping ms]
// The reconnect ceiling and the ping period are shortened on request so that
// a forced reconnect every minute keeps the tunnel busy; the rest is as shipped.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "agent/agent.h"
#include "page/replies.h"

int main(int argc, char** argv) {
  if (argc < 5 || argc > 7) {
    std::fprintf(stderr, "usage: %s <server> <token> <upstream base> <key> [max delay ms] [ping ms]\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  orvane::agent::Options opts;
  opts.upstreamBase = argv[3];
  if (argc > 5) opts.maxDelay = std::chrono::milliseconds(std::atol(argv[5]));
  if (argc > 6) opts.pingInterval = std::chrono::milliseconds(std::atol(argv[6]));
  auto agent = orvane::agent::Agent::New({argv[1], argv[2], argv[4]}, [](orvane::agent::Status s) {
    std::string line = orvane::page::statusJson(s) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }, opts);
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&set, &sig);
    agent->Stop();
  });
  agent->Run();
  stopper.join();
  return 0;
}
