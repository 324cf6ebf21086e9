/*
 * Drives MainQueue by hand: tasks are posted, then the test turns GLib's default main context
 * itself, so nothing runs until it does. The thread that runs the test therefore counts as the
 * main thread.
 */
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/main_queue.h"

namespace orvane::shell {
namespace {

// Polls without blocking and gives up after 30 seconds without reporting it, so callers must check
// the outcome themselves afterwards.
void iterateUntil(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
}

// Tasks from several threads run on the main thread, each thread's tasks in
// the order that thread posted them.
TEST(MainQueue, KeepsEachThreadsOrder) {
  auto queue = MainQueue::create();
  const auto mainId = std::this_thread::get_id();
  std::mutex mu;
  std::vector<std::vector<int>> seen(4);
  bool offMain = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        queue->post([&, t, i] {
          std::lock_guard lock(mu);
          if (std::this_thread::get_id() != mainId) offMain = true;
          seen[t].push_back(i);
        });
      }
    });
  }
  // Joining before the first iteration works only because post returns without waiting for its
  // task; all 2000 tasks are queued by then.
  for (auto& th : threads) th.join();
  iterateUntil([&] {
    std::lock_guard lock(mu);
    for (auto& s : seen)
      if (s.size() < 500) return false;
    return true;
  });
  EXPECT_FALSE(offMain);
  for (auto& s : seen) {
    // Also catches a wait that timed out, and keeps the index below in range.
    ASSERT_EQ(s.size(), 500u);
    for (int i = 0; i < 500; ++i) ASSERT_EQ(s[i], i);
  }
}

// A task posted by a running task runs after it, in a later batch.
TEST(MainQueue, TaskPostedFromATaskRunsAfterIt) {
  auto queue = MainQueue::create();
  std::vector<int> order;
  queue->post([&] {
    order.push_back(1);
    queue->post([&] { order.push_back(3); });
  });
  // Queued before the first task runs, so it stands ahead of the one that task posts: 1, 2, 3.
  queue->post([&] { order.push_back(2); });
  iterateUntil([&] { return order.size() == 3; });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(MainQueue, ClosedQueueDropsTasks) {
  auto queue = MainQueue::create();
  bool ran = false;
  queue->post([&] { ran = true; });
  queue->close();
  queue->post([&] { ran = true; });
  // Turns the context often enough for a leftover task to show; with FALSE an idle context returns
  // at once.
  for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace orvane::shell
