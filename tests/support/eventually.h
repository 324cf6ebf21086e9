// The one way a test waits for something that happens on another thread or
// in another process.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "wait_scale.h"

namespace orvane::testing {

// Checks `cond` until it holds or `limit` has passed, and answers whether it
// held. The limit is generous on purpose: it only bounds a test that is
// already failing, so a loaded machine never turns a slow pass into a fault
// (and sanitizer runs scale it, see wait_scale.h).
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + scaledLimit(limit);
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace orvane::testing
