// When the page's web process dies, the window reloads it; a process that
// dies again at every start must not be reloaded in a tight loop. This is the
// pause before each reload and the point where the user is told plainly.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace orvane::shell {

struct ReloadBackoffOptions {
  std::chrono::milliseconds first{1000};  // doubles after every failure...
  std::chrono::milliseconds max{60000};   // ...up to this
  int noticeAfter = 3;                    // failures in a row before the plain message
  // A page that stayed up this long after loading counts as working again.
  std::chrono::milliseconds healthy{60000};
};

// Main thread only (plain state, no locking).
class ReloadBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  struct Next {
    std::chrono::milliseconds wait;  // before the reload
    int failuresInARow;
    bool notice;  // show the message with what to try
  };

  explicit ReloadBackoff(ReloadBackoffOptions opts = {}) : opts_(opts), wait_(opts.first) {}

  // The page finished loading.
  void loaded(Clock::time_point now) { loadedAt_ = now; }

  // The web process died.
  Next crashed(Clock::time_point now) {
    if (loadedAt_ && now - *loadedAt_ >= opts_.healthy) {
      failures_ = 0;
      wait_ = opts_.first;
    }
    loadedAt_.reset();
    ++failures_;
    Next next{wait_, failures_, failures_ >= opts_.noticeAfter};
    wait_ = std::min(wait_ * 2, opts_.max);
    return next;
  }

 private:
  ReloadBackoffOptions opts_;
  std::chrono::milliseconds wait_;
  int failures_ = 0;
  std::optional<Clock::time_point> loadedAt_;
};

}  // namespace orvane::shell
