// A small pool of threads for work that may block (page calls wait up to a few
// seconds, sign-in longer), so the main thread stays responsive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::shell {

class WorkerPool {
 public:
  // Threads are started on demand, at most `maxThreads`.
  explicit WorkerPool(std::size_t maxThreads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`; false once the pool is stopping. Any thread.
  bool post(std::function<void()> job);

  // Refuses new jobs, drops the queued ones, waits for running jobs and joins
  // every thread. Idempotent. Not from a job.
  void stop();

  // The same, waiting at most `limit` for running jobs. False when some job
  // was still running: its thread is left unjoined, and the caller must end
  // the process rather than destroy the pool.
  bool stopWithin(std::chrono::milliseconds limit);

 private:
  void loop();

  const std::size_t maxThreads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::condition_variable exited_;
  std::size_t idle_ = 0;
  std::size_t alive_ = 0;  // threads that have not left loop()
  bool stopping_ = false;
};

}  // namespace orvane::shell
