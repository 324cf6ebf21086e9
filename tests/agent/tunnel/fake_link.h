// A stand-in for a welcomed tunnel connection: one thread runs an event loop
// (as the agent's does) with the provider client on it; every message sent
// is recorded. Writes can be slowed down or held to play a slow tunnel, and
// the connection can be ended.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/tunnel/link.h"
#include "agent/tunnel/relay_env.h"
#include "agent/tunnel/upstream_client.h"

namespace orvane::tunnel::testing {

class FakeLink final : public Link, public std::enable_shared_from_this<FakeLink> {
 public:
  using Clock = std::chrono::steady_clock;

  FakeLink(std::string upstreamBase, std::string key, std::chrono::milliseconds requestLimit = std::chrono::minutes(15),
           std::chrono::milliseconds reportTimeout = std::chrono::seconds(30))
      : work_(io_.get_executor()), upstream_(std::make_unique<UpstreamClient>(io_)) {
    auto env = std::make_shared<RelayEnv>();
    env->officialKey = std::move(key);
    env->upstreamBase = std::move(upstreamBase);
    env->requestLimit = requestLimit;
    env->reportTimeout = reportTimeout;
    env->upstream = upstream_.get();
    env->metrics = std::make_shared<Metrics>();
    env_ = env;
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeLink() override { shutdown(); }

  // Stops the client and the thread; pending tasks and callbacks are dropped.
  void shutdown() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return;
    }
    runSync([&] {
      upstream_.reset();
      held_.clear();
      table_.clear();
    });
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  const std::shared_ptr<const RelayEnv>& env() const { return env_; }
  Metrics& metrics() const { return *env_->metrics; }

  // ---- Link (the loop's thread) ----
  void send(std::string message, Done done) override {
    auto m = std::make_shared<std::string>(std::move(message));
    enqueue(*m, [m, done = std::move(done)](const boost::system::error_code& ec) {
      if (done) done(ec);
    });
  }

  void sendView(std::string_view message, std::shared_ptr<Writer> writer) override {
    enqueue(message, [writer = std::move(writer)](const boost::system::error_code& ec) { writer->written(ec); });
  }

  void post(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    boost::asio::post(io_, std::move(fn));
  }

  InflightTable& table() override { return table_; }

  std::function<void()> startTimer(std::chrono::milliseconds after, std::function<void()> fn) override {
    auto t = std::make_shared<boost::asio::steady_timer>(io_, after);
    timers_++;
    t->async_wait([this, t, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec) {
        timers_--;
        fn();
      }
    });
    return [this, w = std::weak_ptr<boost::asio::steady_timer>(t)] {
      if (auto t = w.lock(); t && t->cancel() > 0) timers_--;
    };
  }

  // ---- test controls (any thread) ----

  // Runs `fn` on the link's thread and waits for it.
  void runSync(const std::function<void()>& fn) {
    if (io_.get_executor().running_in_this_thread()) return fn();
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    boost::asio::post(io_, [&] {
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
    runSync([&] { writeDelay_ = d; });
  }

  // While held, writes are recorded but do not complete.
  void hold(bool on) {
    runSync([&] {
      hold_ = on;
      if (!on) releaseHeldNow();
    });
  }
  // Completes the writes held so far; later ones stay held.
  void releaseHeld() {
    runSync([&] { releaseHeldNow(); });
  }
  std::size_t heldWrites() {
    std::size_t n = 0;
    runSync([&] { n = held_.size(); });
    return n;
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
      ended_ = true;
      auto held = std::move(held_);
      held_.clear();
      for (auto& [id, req] : table_) req->abort();
      for (auto& d : held) d(boost::asio::error::not_connected);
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
  std::size_t timersPending() {
    std::size_t n = 0;
    runSync([&] { n = timers_; });
    return n;
  }
  std::size_t pausedTransfers() {
    std::size_t n = 0;
    runSync([&] { n = upstream_ ? upstream_->paused() : 0; });
    return n;
  }
  std::size_t activeTransfers() {
    std::size_t n = 0;
    runSync([&] { n = upstream_ ? upstream_->active() : 0; });
    return n;
  }

 private:
  using Complete = std::function<void(const boost::system::error_code&)>;

  void enqueue(std::string_view message, Complete complete) {
    if (ended_) {
      boost::asio::post(io_, [complete = std::move(complete)] { complete(boost::asio::error::not_connected); });
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      sent_.emplace_back(message);
    }
    if (hold_) {
      held_.push_back(std::move(complete));
      return;
    }
    Clock::time_point now = Clock::now();
    wireFree_ = std::max(wireFree_, now) + writeDelay_;
    auto t = std::make_shared<boost::asio::steady_timer>(io_, wireFree_);
    t->async_wait([t, complete = std::move(complete)](const boost::system::error_code&) { complete({}); });
  }

  void releaseHeldNow() {
    auto held = std::move(held_);
    held_.clear();
    for (auto& d : held) boost::asio::post(io_, [d = std::move(d)] { d({}); });
  }

  void parseNew() const {
    for (; parsed_ < sent_.size(); ++parsed_) {
      auto f = nlohmann::json::parse(sent_[parsed_]);
      byId_[f.value("id", std::string())].push_back(std::move(f));
    }
  }

  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::unique_ptr<UpstreamClient> upstream_;
  std::shared_ptr<const RelayEnv> env_;
  InflightTable table_;

  // The loop's thread only.
  bool ended_ = false;
  bool hold_ = false;
  std::vector<Complete> held_;
  std::size_t timers_ = 0;
  std::chrono::microseconds writeDelay_{0};
  Clock::time_point wireFree_{};

  mutable std::mutex mu_;  // guards what tests read from their own thread
  bool stopped_ = false;
  std::vector<std::string> sent_;
  mutable std::size_t parsed_ = 0;
  mutable std::map<std::string, std::vector<nlohmann::json>> byId_;

  std::thread thread_;
};

}  // namespace orvane::tunnel::testing
