// The controller's window shell when there is no window: each status becomes
// a line of the page's JSON on standard output (the browser polls for its
// own), quitting ends the relay, a desktop notice of the plan's resume and
// each state the controller publishes go to the relay's own words
// (relay_voice.h), everything about windows is a no-op.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "app/shell_context.h"
#include "page/replies.h"

namespace orvane::headless {

class HeadlessShell : public app::ShellContext {
 public:
  HeadlessShell(std::function<void(const std::string& statusJson)> onStatus, std::function<void()> onQuit)
      : onStatus_(std::move(onStatus)), onQuit_(std::move(onQuit)) {}

  void showWindow() override {}
  void unminimiseWindow() override {}
  void minimiseWindow() override {}
  void quitApp() override {
    if (onQuit_) onQuit_();
  }
  void notify(const app::DesktopNotice& notice) override {
    if (notice.kind == app::DesktopNotice::Kind::Resume && onResumed_) onResumed_();
  }
  void statusChanged(const agent::Status& s, bool paused) override {
    if (onStatus_) onStatus_(page::statusJson(s));
    paused_ = paused;
    if (onState_) onState_(s, paused);
  }

  // Set before the controller starts. `state`: each status published and
  // whether lending is paused; `resumed`: the plan resumed lending. On the
  // controller's threads.
  void onState(std::function<void(const agent::Status&, bool paused)> state) { onState_ = std::move(state); }
  void onResumed(std::function<void()> resumed) { onResumed_ = std::move(resumed); }

  // Whether the last status the controller published was the paused one. Any thread.
  bool paused() const { return paused_; }

 private:
  std::function<void(const std::string&)> onStatus_;
  std::function<void()> onQuit_;
  std::function<void(const agent::Status&, bool)> onState_;
  std::function<void()> onResumed_;
  std::atomic<bool> paused_{false};
};

}  // namespace orvane::headless
