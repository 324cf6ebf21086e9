// Runs tasks on the GLib main thread, in the order they were posted, from any
// thread. GTK and WebKit may only be touched there.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace orvane::shell {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  static std::shared_ptr<MainQueue> create();

  // Queues `task`; it runs later on the main thread, after every task posted
  // before it. Dropped once the queue is closed. Any thread.
  void post(std::function<void()> task);

  // Drops what is queued and refuses new tasks. Main thread.
  void close();

 private:
  MainQueue() = default;
  static int dispatch(void* self);
  void runPending();

  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  bool scheduled_ = false;
  bool closed_ = false;
};

}  // namespace orvane::shell
