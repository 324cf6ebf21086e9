#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "shell/worker_pool.h"

namespace orvane::shell {
namespace {

using namespace std::chrono_literals;

// Blocking calls must not hold up the others: with room for three threads,
// three jobs that wait for each other all run at once.
TEST(WorkerPool, RunsBlockingJobsSideBySide) {
  WorkerPool pool(3);
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.post([&] {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      if (cv.wait_for(lock, 30s, [&] { return arrived == 3; })) ++finished;
    }));
  }
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (finished.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  pool.stop();
  EXPECT_EQ(finished.load(), 3);
}

// More jobs than threads: the extra ones wait for a free thread, none is lost.
TEST(WorkerPool, QueuesBeyondItsThreads) {
  WorkerPool pool(2);
  std::atomic<int> done{0};
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  for (int i = 0; i < 20; ++i) {
    pool.post([&] {
      int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(1ms);
      --running;
      ++done;
    });
  }
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (done.load() < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  pool.stop();
  EXPECT_EQ(done.load(), 20);
  EXPECT_LE(most.load(), 2);
}

// Stopping waits for the running job, drops what is queued and refuses more.
TEST(WorkerPool, StopJoinsRunningAndDropsQueued) {
  WorkerPool pool(1);
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> firstFinished{false};
  std::atomic<bool> queuedRan{false};
  pool.post([&] {
    started = true;
    while (!release) std::this_thread::sleep_for(1ms);
    firstFinished = true;
  });
  pool.post([&] { queuedRan = true; });
  while (!started) std::this_thread::sleep_for(1ms);
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release = true;
  });
  pool.stop();
  releaser.join();
  EXPECT_TRUE(firstFinished);
  EXPECT_FALSE(queuedRan);
  EXPECT_FALSE(pool.post([] {}));
}

}  // namespace
}  // namespace orvane::shell

namespace orvane::shell {
namespace {

// A job that hangs must not hold the end of the program: the bounded stop
// gives up, and the thread is still joined once the job returns.
TEST(WorkerPool, BoundedStopGivesUpOnAHangingJob) {
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  {
    WorkerPool pool(2);
    std::atomic<bool> started{false};
    pool.post([&] {
      started = true;
      while (!release) std::this_thread::sleep_for(1ms);
      finished = true;
    });
    while (!started) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(pool.stopWithin(50ms));
    EXPECT_FALSE(pool.post([] {}));
    release = true;
  }  // the destructor waits for the job
  EXPECT_TRUE(finished);
}

TEST(WorkerPool, BoundedStopJoinsIdleThreads) {
  WorkerPool pool(4);
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) pool.post([&] { ++done; });
  while (done.load() < 4) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(pool.stopWithin(30s));
}

}  // namespace
}  // namespace orvane::shell
