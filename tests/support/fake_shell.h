// A ShellContext that records what the controller asked of the window.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/shell_context.h"
#include "eventually.h"

namespace orvane::app::testing {

// Records each call made on the window so that a test can check it from another thread. One mutex
// guards the three lists, and the getters return copies taken under it. Publishing a status also
// wakes the waiters, which search the recorded statuses.
class FakeShell : public ShellContext {
 public:
  struct SeenStatus {
    agent::Status status;
    bool paused;
  };

  void statusChanged(const agent::Status& status, bool paused) override {
    std::lock_guard<std::mutex> lock(mu_);
    statuses_.push_back({status, paused});
    cv_.notify_all();
  }
  void showWindow() override { record("show"); }
  void unminimiseWindow() override { record("unminimise"); }
  void minimiseWindow() override { record("minimise"); }
  void quitApp() override { record("quit"); }
  void notify(const DesktopNotice& notice) override {
    std::lock_guard<std::mutex> lock(mu_);
    // A notice goes into both lists under one lock: calls_ keeps its place among the other calls,
    // notices_ its content.
    notices_.push_back(notice);
    calls_.push_back("notify");
  }

  // Every status published, in order.
  std::vector<SeenStatus> statuses() {
    std::lock_guard<std::mutex> lock(mu_);
    return statuses_;
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<DesktopNotice> notices() {
    std::lock_guard<std::mutex> lock(mu_);
    return notices_;
  }
  // Waits (up to 30 s) for a published status for which `holds` is true.
  bool waitStatus(const std::function<bool(const agent::Status&)>& holds) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      // Searches the whole history, not just the newest status: online followed by offline still
      // satisfies a wait for online, and so does a status recorded before the wait began. `holds`
      // runs with mu_ held, so it must not call back into this object.
      for (const auto& s : statuses_) {
        if (holds(s.status)) return true;
      }
      return false;
    });
  }
  // Waits for a published status whose detail contains `part`.
  bool waitDetail(const std::string& part) {
    return waitStatus([&](const agent::Status& s) { return s.Detail.find(part) != std::string::npos; });
  }

 private:
  void record(const char* what) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(what);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SeenStatus> statuses_;
  std::vector<std::string> calls_;
  std::vector<DesktopNotice> notices_;
};

using orvane::testing::eventually;

}  // namespace orvane::app::testing
