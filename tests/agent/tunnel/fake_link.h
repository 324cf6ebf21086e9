// A stand-in for a welcomed tunnel connection: one thread runs posted tasks,
// timers and write completions; every message sent is recorded. Writes can be
// slowed down or held to play a slow tunnel, and the connection can be ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/tunnel/link.h"
#include "agent/tunnel/upstream_client.h"

namespace orvane::tunnel::testing {

class FakeLink final : public Link, public std::enable_shared_from_this<FakeLink> {
 public:
  using Clock = std::chrono::steady_clock;

  FakeLink(std::string upstreamBase, std::string key, std::chrono::milliseconds requestLimit = std::chrono::minutes(15))
      : base_(std::move(upstreamBase)), key_(std::move(key)), limit_(requestLimit),
        upstream_(std::make_unique<UpstreamClient>()) {
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeLink() override { shutdown(); }

  // Stops the thread and the client; pending tasks and callbacks are dropped.
  void shutdown() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    upstream_.reset();
    std::deque<std::function<void()>> tasks;
    std::multimap<Clock::time_point, Timer> timers;
    std::vector<Done> held;
    {
      std::lock_guard<std::mutex> lock(mu_);
      tasks.swap(tasks_);
      timers.swap(timers_);
      held.swap(held_);
    }
    table_.clear();
  }

  // ---- Link ----
  void send(std::string message, Done done) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) {
      tasks_.push_back([done = std::move(done)] { done("use of closed network connection"); });
      cv_.notify_all();
      return;
    }
    sent_.push_back(std::move(message));
    ++writesStarted_;
    if (hold_) {
      held_.push_back(std::move(done));
      return;
    }
    Clock::time_point now = Clock::now();
    wireFree_ = std::max(wireFree_, now) + writeDelay_;
    timers_.emplace(wireFree_, Timer{0, [this, done = std::move(done)] { completeWrite(done); }});
    cv_.notify_all();
  }

  void post(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    tasks_.push_back(std::move(fn));
    cv_.notify_all();
  }

  InflightTable& table() override { return table_; }

  std::function<void()> startTimer(std::chrono::milliseconds after, std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::uint64_t id = ++nextTimer_;
    timers_.emplace(Clock::now() + after, Timer{id, std::move(fn)});
    cv_.notify_all();
    return [this, id] {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.id == id) {
          timers_.erase(it);
          break;
        }
      }
      ++timersStopped_;
    };
  }

  const std::string& officialKey() const override { return key_; }
  const std::string& upstreamBase() const override { return base_; }
  std::chrono::milliseconds requestLimit() const override { return limit_; }
  UpstreamClient& upstream() override { return *upstream_; }

  // ---- test controls (any thread) ----

  // Runs `fn` on the link's thread and waits for it.
  void runSync(const std::function<void()>& fn) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    post([&] {
      fn();
      std::lock_guard<std::mutex> lock(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
  }

  std::vector<std::string> sent() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }

  // The frames sent about one request, parsed ("" matches frames without an
  // id and a head with "id":"").
  std::vector<nlohmann::json> framesFor(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mu_);
    parseNew();
    auto it = byId_.find(id);
    return it == byId_.end() ? std::vector<nlohmann::json>{} : it->second;
  }
  // Whether the request's last frame so far is "end" or "err".
  bool finished(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mu_);
    parseNew();
    auto it = byId_.find(id);
    if (it == byId_.end() || it->second.empty()) return false;
    const auto& t = it->second.back()["t"];
    return t == "end" || t == "err";
  }

  // Every write takes `d` on a serial wire.
  void setWriteDelay(std::chrono::microseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    writeDelay_ = d;
  }

  // While held, writes are recorded but do not complete.
  void hold(bool on) {
    std::vector<Done> release;
    {
      std::lock_guard<std::mutex> lock(mu_);
      hold_ = on;
      if (!on) release.swap(held_);
      for (auto& d : release) tasks_.push_back([this, d] { completeWrite(d); });
      cv_.notify_all();
    }
  }
  // Completes the writes held so far; later ones stay held.
  void releaseHeld() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& d : held_) tasks_.push_back([this, d] { completeWrite(d); });
    held_.clear();
    cv_.notify_all();
  }
  std::size_t heldWrites() const {
    std::lock_guard<std::mutex> lock(mu_);
    return held_.size();
  }

  // The platform's cancel for `id`.
  void cancel(const std::string& id) {
    runSync([&] {
      auto it = table_.find(id);
      if (it != table_.end()) it->second->abort();
    });
  }

  // The connection ends: every request in flight is aborted, later writes
  // fail, and held writes fail.
  void end() {
    runSync([&] {
      std::vector<Done> held;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ended_ = true;
        held.swap(held_);
      }
      for (auto& [id, req] : table_) req->abort();
      for (auto& d : held) d("use of closed network connection");
    });
  }

  std::size_t tableSize() {
    std::size_t n = 0;
    runSync([&] { n = table_.size(); });
    return n;
  }
  bool inTable(const std::string& id) {
    bool found = false;
    runSync([&] { found = table_.count(id) > 0; });
    return found;
  }
  std::size_t timersPending() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t n = 0;
    for (auto& [at, t] : timers_) n += t.id != 0;
    return n;
  }
  std::size_t activeTransfers() const { return upstream_ ? upstream_->active() : 0; }

 private:
  struct Timer {
    std::uint64_t id;  // 0: a write completion
    std::function<void()> fn;
  };

  void completeWrite(const Done& done) { done(""); }

  void parseNew() const {
    for (; parsed_ < sent_.size(); ++parsed_) {
      auto f = nlohmann::json::parse(sent_[parsed_]);
      byId_[f.value("id", std::string())].push_back(std::move(f));
    }
  }

  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopped_) {
      if (!tasks_.empty()) {
        auto fn = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        fn();
        lock.lock();
        continue;
      }
      if (!timers_.empty() && timers_.begin()->first <= Clock::now()) {
        auto fn = std::move(timers_.begin()->second.fn);
        timers_.erase(timers_.begin());
        lock.unlock();
        fn();
        lock.lock();
        continue;
      }
      if (timers_.empty()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, timers_.begin()->first);
      }
    }
  }

  const std::string base_;
  const std::string key_;
  const std::chrono::milliseconds limit_;
  std::unique_ptr<UpstreamClient> upstream_;
  InflightTable table_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool ended_ = false;
  bool hold_ = false;
  std::deque<std::function<void()>> tasks_;
  std::multimap<Clock::time_point, Timer> timers_;
  std::vector<Done> held_;
  std::vector<std::string> sent_;
  mutable std::size_t parsed_ = 0;
  mutable std::map<std::string, std::vector<nlohmann::json>> byId_;
  std::uint64_t nextTimer_ = 0;
  std::uint64_t writesStarted_ = 0;
  std::uint64_t timersStopped_ = 0;
  std::chrono::microseconds writeDelay_{0};
  Clock::time_point wireFree_{};

  std::thread thread_;
};

}  // namespace orvane::tunnel::testing
