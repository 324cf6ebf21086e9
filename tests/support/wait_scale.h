// How much longer a bounded wait may take in this run.
#pragma once

#include <chrono>
#include <cstdlib>

namespace orvane::testing {

// Sanitizer builds run several times slower than the optimised one, and on a
// loaded machine slower still; their test presets set ORVANE_TEST_WAIT_SCALE
// so a slow pass is never reported as a fault. A passing test never waits
// out a limit, so a larger one costs nothing.
inline std::chrono::milliseconds scaledLimit(std::chrono::milliseconds limit) {
  static const long scale = [] {
    const char* v = std::getenv("ORVANE_TEST_WAIT_SCALE");
    long n = v ? std::strtol(v, nullptr, 10) : 1;
    return n > 0 ? n : 1L;
  }();
  return limit * scale;
}

// The same for a wait the simulator does on the test's behalf ("timeout_ms").
inline long long scaledMs(long long ms) { return scaledLimit(std::chrono::milliseconds(ms)).count(); }

}  // namespace orvane::testing
