// Counters the relay keeps about its own work, for a monitoring endpoint.
// The tunnel only adds to them (relaxed atomics, any thread); readers take a
// snapshot. Nothing here names a path, a key, a token or a user.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace orvane::tunnel {

class Metrics {
 public:
  // Upper bounds, in seconds, of the buckets for the time from sending a
  // request to the provider until its response head arrived.
  static constexpr std::array<double, 12> kHeadBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                       0.5,   1.0,  2.5,   5.0,  10.0, 30.0};

  std::atomic<bool> online{false};
  std::atomic<std::uint64_t> connectAttempts{0};  // every dial of the tunnel
  std::atomic<std::uint64_t> reconnects{0};       // dials after the first
  std::atomic<std::uint64_t> requestsEnded{0};    // relays that sent "end"
  std::atomic<std::uint64_t> bytesRelayed{0};     // body bytes sent back in "chunk" frames
  std::atomic<std::int64_t> inFlight{0};          // relays started and not yet finished
  std::atomic<std::uint64_t> modelReportFailures{0};

  // A relay that ended with an "err" frame (or was abandoned: code "cancelled").
  void addError(const std::string& code) {
    std::lock_guard lock(mu_);
    ++errors_[code];
  }
  std::map<std::string, std::uint64_t> errors() const {
    std::lock_guard lock(mu_);
    return errors_;
  }

  void observeHeadSeconds(double s) {
    std::lock_guard lock(mu_);
    std::size_t i = 0;
    while (i < kHeadBuckets.size() && s > kHeadBuckets[i]) ++i;
    ++headCounts_[i];
    headSum_ += s;
  }
  struct Histogram {
    std::array<std::uint64_t, kHeadBuckets.size() + 1> counts{};  // last: above every bound
    double sum = 0;
  };
  Histogram headSeconds() const {
    std::lock_guard lock(mu_);
    return Histogram{headCounts_, headSum_};
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t> errors_;
  std::array<std::uint64_t, kHeadBuckets.size() + 1> headCounts_{};
  double headSum_ = 0;
};

}  // namespace orvane::tunnel
