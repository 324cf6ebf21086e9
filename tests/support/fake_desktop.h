// Desktop services that record what the controller asked of them.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/desktop.h"

namespace orvane::app::testing {

// Answers with a clipboard text and a login-item result fixed at construction, and records what it
// was asked. Opened URLs go into a list under a mutex and login-item requests into an atomic
// counter, so a test can read both while another thread calls in; the two const answers need no
// lock.
class FakeDesktop final : public Desktop {
 public:
  explicit FakeDesktop(std::string clipboard = "", Result<void> loginItem = {})
      : clipboard_(std::move(clipboard)), loginItem_(std::move(loginItem)) {}

  void openUrl(const std::string& url) override {
    std::lock_guard<std::mutex> lock(mu_);
    opened_.push_back(url);
  }
  std::string readClipboard() override { return clipboard_; }
  Result<void> registerLoginItem() override {
    ++loginItems_;
    return loginItem_;
  }

  std::vector<std::string> opened() {
    std::lock_guard<std::mutex> lock(mu_);
    return opened_;
  }
  int loginItems() const { return loginItems_.load(); }

 private:
  const std::string clipboard_;
  const Result<void> loginItem_;
  std::mutex mu_;
  std::vector<std::string> opened_;
  std::atomic<int> loginItems_{0};
};

}  // namespace orvane::app::testing
