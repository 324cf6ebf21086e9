// Runs one relay Agent until SIGTERM or SIGINT, for the relay benchmark; with
// a ledger file, every request is also recorded there (bench/ledger_bench.py).
//   orvane_bench_agent <server URL> <agent token> <provider base URL> <provider key> [<ledger file>]
#include <signal.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "agent/agent.h"
#include "ledger/ledger.h"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s <server> <token> <upstream base> <key> [<ledger file>]\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  orvane::agent::Options opts;
  opts.upstreamBase = argv[3];
  std::unique_ptr<orvane::ledger::Ledger> ledger;
  if (argc == 6) {
    auto opened = orvane::ledger::Ledger::open(argv[5]);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().c_str());
      return 1;
    }
    ledger = std::move(*opened);
    opts.observer = ledger->observer();
  }
  auto agent = orvane::agent::Agent::New({argv[1], argv[2], argv[4]}, [](orvane::agent::Status) {}, opts);
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&set, &sig);
    agent->Stop();
  });
  agent->Run();
  stopper.join();
  agent.reset();
  if (ledger) {
    std::fprintf(stderr, "ledger: %llu written, %llu dropped\n",
                 static_cast<unsigned long long>(ledger->counters().written.load()),
                 static_cast<unsigned long long>(ledger->counters().dropped.load()));
  }
  return 0;
}
