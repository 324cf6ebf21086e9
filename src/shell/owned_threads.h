// Threads started for one-off hook calls (start-up, each close decision), kept
// so that every one is joined: finished ones at the next start, the rest when
// the application ends.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace orvane::shell {

class OwnedThreads {
 public:
  OwnedThreads() = default;
  ~OwnedThreads() { joinAll(); }
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;

  void start(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  }

  void joinAll() {
    std::list<Entry> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& e : threads) e.thread.join();
  }

  // Joins every thread that finishes within `limit`; false when one is still
  // running then (it stays owned here, unjoined).
  bool joinWithin(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        bool allDone = true;
        for (auto& e : threads_) allDone = allDone && e.done->load();
        if (allDone) break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    joinAll();
    return true;
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Entry> threads_;
};

}  // namespace orvane::shell
