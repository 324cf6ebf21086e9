/*
 * Jobs pass from post through a shared queue to threads running loop, with mu_ held except while a
 * job runs. Stopping sets a flag, discards the queue and waits for alive_ to reach zero, so the
 * joins that follow are brief.
 */
#include "shell/worker_pool.h"

namespace orvane::shell {

WorkerPool::WorkerPool(std::size_t maxThreads) : maxThreads_(maxThreads == 0 ? 1 : maxThreads) {}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(job));
  // Idle threads that were notified may not have taken their job yet, so
  // compare against the whole queue.
  if (queue_.size() > idle_ && threads_.size() < maxThreads_) {
    // Counted under the lock before the thread starts, so a stop cannot see zero while a thread is
    // still on its way into loop.
    ++alive_;
    threads_.emplace_back([this] { loop(); });
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) {
      --alive_;
      exited_.notify_all();
      return;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release what the job holds before waiting again
    lock.lock();
  }
}

void WorkerPool::stop() { stopWithin(std::chrono::milliseconds::max()); }

bool WorkerPool::stopWithin(std::chrono::milliseconds limit) {
  // Declared before the lock, so dropped jobs are destroyed after mu_ is released and their
  // destructors can call post without deadlock.
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    cv_.notify_all();
    auto allOut = [this] { return alive_ == 0; };
    if (limit == std::chrono::milliseconds::max()) {
      exited_.wait(lock, allOut);
    } else if (!exited_.wait_for(lock, limit, allOut)) {
      return false;
    }
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  return true;
}

}  // namespace orvane::shell
