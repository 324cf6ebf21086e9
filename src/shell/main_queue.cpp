#include "shell/main_queue.h"

#include <glib.h>

namespace orvane::shell {

std::shared_ptr<MainQueue> MainQueue::create() { return std::shared_ptr<MainQueue>(new MainQueue()); }

void MainQueue::post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  tasks_.push_back(std::move(task));
  if (scheduled_) return;
  scheduled_ = true;
  // The idle source keeps the queue alive until it has run.
  auto* keep = new std::shared_ptr<MainQueue>(shared_from_this());
  g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::dispatch, keep,
                  [](void* p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
}

int MainQueue::dispatch(void* self) {
  (*static_cast<std::shared_ptr<MainQueue>*>(self))->runPending();
  return G_SOURCE_REMOVE;
}

void MainQueue::runPending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    scheduled_ = false;
    batch.swap(tasks_);
  }
  // Tasks posted while this batch runs go to a fresh idle source, after it.
  for (auto& task : batch) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
    }
    task();
  }
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mu_);
  closed_ = true;
  dropped.swap(tasks_);
}

}  // namespace orvane::shell
