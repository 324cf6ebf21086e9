// Runs one relay Agent until SIGTERM or SIGINT, for the relay benchmark.
//   orvane_bench_agent <server URL> <agent token> <provider base URL> <provider key>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "agent/agent.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <server> <token> <upstream base> <key>\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  orvane::agent::Options opts;
  opts.upstreamBase = argv[3];
  auto agent = orvane::agent::Agent::New({argv[1], argv[2], argv[4]}, [](orvane::agent::Status) {}, opts);
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&set, &sig);
    agent->Stop();
  });
  agent->Run();
  stopper.join();
  return 0;
}
