// The controller's window shell when there is no window: status events
// become lines on standard output (and reach the browser by its polling),
// quitting ends the relay, everything about windows and notifications is a
// no-op.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "app/shell_context.h"

namespace orvane::headless {

class HeadlessShell : public app::ShellContext {
 public:
  HeadlessShell(std::function<void(const std::string& statusJson)> onStatus, std::function<void()> onQuit)
      : onStatus_(std::move(onStatus)), onQuit_(std::move(onQuit)) {}

  void emitEvent(const std::string& name, const std::string& jsonData) override {
    if (name == "status" && onStatus_) onStatus_(jsonData);
  }
  void showWindow() override {}
  void unminimiseWindow() override {}
  void minimiseWindow() override {}
  void quitApp() override {
    if (onQuit_) onQuit_();
  }
  void notify(const std::string&, const std::string&, const std::string&) override {}
  void statusChanged(const agent::Status&, bool paused) override { paused_ = paused; }

  // Whether the last status the controller published was the paused one. Any thread.
  bool paused() const { return paused_; }

 private:
  std::function<void(const std::string&)> onStatus_;
  std::function<void()> onQuit_;
  std::atomic<bool> paused_{false};
};

}  // namespace orvane::headless
