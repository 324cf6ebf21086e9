// Measures how long this machine fails to run a thread that asks to wake
// every half millisecond, on each CPU at once. The threads run at a real-time
// priority where allowed (root), so no ordinary process, busy or not, can
// hold them off: a stall is then the machine's (the virtual CPU not being
// run, or the kernel not taking interrupts), not a process's. relay_bench.py
// --stalls lines the late events up against these stalls.
//
//   orvane_stall_meter [THRESHOLD_US]
// Runs until SIGINT or SIGTERM, then prints one JSON object on stdout:
//   {"period_us": 500, "threshold_us": T, "realtime": true, "start_ms": S, "end_ms": E,
//    "cpus": [{"cpu": 0, "wakeups": N,
//    "stalls": [[start_ms, length_us], ...]}, ...]}
// where start_ms is CLOCK_MONOTONIC (the clock the event stamps use) and
// length_us is how long the thread went without running, its sleep included.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr std::int64_t kPeriodNs = 500'000;

std::int64_t monoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

struct Meter {
  int cpu = 0;
  bool realtime = false;
  long wakeups = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> stalls;  // start ns, length ns
};

void measure(Meter& m, std::int64_t thresholdNs, const std::atomic<bool>& stop) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(m.cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  sched_param rt{};
  rt.sched_priority = 50;
  m.realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) == 0;
  const timespec period{0, kPeriodNs};
  while (!stop.load(std::memory_order_relaxed)) {
    std::int64_t before = monoNs();
    clock_nanosleep(CLOCK_MONOTONIC, 0, &period, nullptr);
    std::int64_t after = monoNs();
    ++m.wakeups;
    if (after - before >= thresholdNs) m.stalls.emplace_back(before, after - before);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t thresholdNs = (argc > 1 ? std::atoll(argv[1]) : 1000) * 1000LL;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the threads inherit the mask

  std::atomic<bool> stop{false};
  std::vector<Meter> meters(static_cast<std::size_t>(std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < meters.size(); ++i) {
    meters[i].cpu = static_cast<int>(i);
    threads.emplace_back(measure, std::ref(meters[i]), thresholdNs, std::cref(stop));
  }
  std::fprintf(stderr, "stall meter running on %zu CPUs\n", meters.size());
  const std::int64_t started = monoNs();
  int sig = 0;
  sigwait(&signals, &sig);
  stop = true;
  for (auto& t : threads) t.join();
  const std::int64_t ended = monoNs();

  bool realtime = true;
  for (const auto& m : meters) realtime = realtime && m.realtime;
  std::printf("{\"period_us\": %lld, \"threshold_us\": %lld, \"realtime\": %s, \"start_ms\": %.3f, "
              "\"end_ms\": %.3f, \"cpus\": [",
              static_cast<long long>(kPeriodNs / 1000), static_cast<long long>(thresholdNs / 1000),
              realtime ? "true" : "false", started / 1e6, ended / 1e6);
  for (std::size_t i = 0; i < meters.size(); ++i) {
    std::printf("%s{\"cpu\": %d, \"wakeups\": %ld, \"stalls\": [", i ? ", " : "", meters[i].cpu, meters[i].wakeups);
    for (std::size_t s = 0; s < meters[i].stalls.size(); ++s)
      std::printf("%s[%.3f, %lld]", s ? ", " : "", meters[i].stalls[s].first / 1e6,
                  static_cast<long long>(meters[i].stalls[s].second / 1000));
    std::printf("]}");
  }
  std::printf("]}\n");
  return 0;
}
