// A relayed request in progress, as its connection sees it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace orvane::tunnel {

class InflightReq {
 public:
  // `onAbort` runs once, on the thread that first calls abort(); it must not block.
  InflightReq(std::string id, std::function<void()> onAbort = {})
      : id_(std::move(id)), onAbort_(std::move(onAbort)) {}

  const std::string& id() const { return id_; }

  // Sets the cancel signal once; later calls do nothing. Never blocks.
  void abort() {
    std::call_once(once_, [this] {
      cancelled_.store(true, std::memory_order_release);
      if (onAbort_) onAbort_();
    });
  }
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  std::string id_;
  std::function<void()> onAbort_;
  std::once_flag once_;
  std::atomic<bool> cancelled_{false};
};

using InflightTable = std::unordered_map<std::string, std::shared_ptr<InflightReq>>;

}  // namespace orvane::tunnel
