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

class FakeShell : public ShellContext {
 public:
  struct Event {
    std::string name, data;
  };
  struct Notice {
    std::string title, subtitle, body;
  };
  struct TypedStatus {
    agent::Status status;
    bool paused;
  };

  void emitEvent(const std::string& name, const std::string& jsonData) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back({name, jsonData});
    cv_.notify_all();
  }
  void statusChanged(const agent::Status& status, bool paused) override {
    std::lock_guard<std::mutex> lock(mu_);
    typed_.push_back({status, paused});
  }
  void showWindow() override { record("show"); }
  void unminimiseWindow() override { record("unminimise"); }
  void minimiseWindow() override { record("minimise"); }
  void quitApp() override { record("quit"); }
  void notify(const std::string& title, const std::string& subtitle, const std::string& body) override {
    std::lock_guard<std::mutex> lock(mu_);
    notices_.push_back({title, subtitle, body});
    calls_.push_back("notify");
  }

  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<TypedStatus> typedStatuses() {
    std::lock_guard<std::mutex> lock(mu_);
    return typed_;
  }
  // The data of every "status" event, in order.
  std::vector<std::string> statusEvents() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.name == "status") out.push_back(e.data);
    }
    return out;
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<Notice> notices() {
    std::lock_guard<std::mutex> lock(mu_);
    return notices_;
  }
  // Waits (up to 30 s) for a "status" event whose data contains `part`.
  bool waitStatusEvent(const std::string& part) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& e : events_) {
        if (e.name == "status" && e.data.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  void record(const char* what) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(what);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<TypedStatus> typed_;
  std::vector<std::string> calls_;
  std::vector<Notice> notices_;
};

using orvane::testing::eventually;

}  // namespace orvane::app::testing
