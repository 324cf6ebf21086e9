// The seller's own record of every relayed request. The relay hands each
// finished request to a bounded queue and never waits; one writer thread,
// owned and joined here, reads the provider's usage out of the answer's
// windows and commits in batches at least every `commitEvery`. The queue is
// bounded by records and by the bytes they hold (answers' windows included);
// when the writer falls behind (a locked or full disk) it fills and further
// records are counted as dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/tunnel/request_observer.h"
#include "common/result.h"
#include "ledger/record.h"
#include "ledger/store.h"
#include "ledger/tap.h"

namespace orvane::ledger {

// The file's name, beside the configuration file.
inline constexpr const char* kFileName = "ledger.db";

struct LedgerOptions {
  std::size_t queueCapacity = 4096;     // finished requests waiting for the writer
  std::size_t queueBytes = 4u << 20;   // and the memory they may hold together
  std::chrono::milliseconds commitEvery{500};
  std::chrono::milliseconds pruneEvery{std::chrono::hours(24)};
  int keepDays = 90;
  int busyWaitMs = 200;  // how long one write waits for a locked file
  TapOptions tap;
  std::function<std::chrono::system_clock::time_point()> wallClock = [] { return std::chrono::system_clock::now(); };
  // A note about the file (moved aside, behind, caught up), for the face to
  // word; any thread.
  std::function<void(const Note&)> log;
};

// Figures for the monitoring endpoint and the status; any thread.
struct Counters {
  std::atomic<std::uint64_t> promptTokens{0};      // as the provider reported them
  std::atomic<std::uint64_t> completionTokens{0};
  // Requests whose answer reported its usage, and those whose did not (their
  // tokens are unknown, not zero).
  std::atomic<std::uint64_t> usageReported{0};
  std::atomic<std::uint64_t> usageUnreported{0};
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> dropped{0};
};

class Ledger {
 public:
  // Opens (or starts) the file at `path` and starts the writer.
  static Result<std::unique_ptr<Ledger>> open(const std::string& path, LedgerOptions opts = {});
  // Commits what is queued, then joins the writer. What cannot be written
  // by then counts as dropped.
  ~Ledger();

  // For the agent's options. Relays that outlive the ledger find its queue
  // closed; their records count as dropped.
  std::shared_ptr<tunnel::RequestObserver> observer() const { return observer_; }
  // A finished request from someone else's observer (the lending runner's,
  // which reads and counts it first). Any thread; never waits.
  void submit(std::unique_ptr<Finished> f);
  // An automatic pause or resume, or another event. Any thread; never waits.
  void note(Event e);
  // Waits until everything handed over before the call is committed (true)
  // or `limit` passes. Any thread but the relay's.
  bool sync(std::chrono::milliseconds limit = std::chrono::seconds(10));

  const Counters& counters() const { return *counters_; }
  // Why the last write failed; empty while writes succeed. Any thread.
  std::string behind() const;
  const std::string& path() const { return path_; }

  struct Queue;

 private:
  Ledger() = default;
  void run();
  void writeRound(std::deque<std::unique_ptr<Finished>>& batch, std::vector<Event>& events);

  std::string path_;
  LedgerOptions opts_;
  std::unique_ptr<Store> store_;
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<Counters> counters_;
  std::shared_ptr<tunnel::RequestObserver> observer_;
  std::vector<Record> pending_;  // writer's thread only
  std::vector<Event> pendingEvents_;
  std::chrono::steady_clock::time_point nextPrune_;
  std::thread writer_;
};

}  // namespace orvane::ledger
