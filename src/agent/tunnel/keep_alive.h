// The tunnel's keep-alive as a machine without sockets or timers: the
// connection feeds it what happened and when, and carries out the step it
// answers (queue a ping, arm a timer, close). The connection's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace orvane::tunnel {

// "20s" for whole seconds, else "300ms": how time-outs read in error texts.
std::string durationText(std::chrono::milliseconds d);

class KeepAlive {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // Silence from the platform for this many ping periods means the path is dead.
  static constexpr int kSilentPeriods = 3;

  struct Options {
    std::chrono::milliseconds pingInterval{};
    // How long the platform may take to answer a close the WebSocket layer
    // sent by itself.
    std::chrono::milliseconds closeAnswerTimeout{};
    // The largest message the connection accepts, named when one is refused.
    std::uint64_t maxMessage = 0;
  };

  // What the connection does next, in this order: close (and nothing else),
  // queue a ping, arm the watch timer (replacing any earlier wait of it), arm
  // the ping timer.
  struct Step {
    std::string close;  // non-empty: close the connection with this text
    bool ping = false;
    std::optional<TimePoint> watchAt;
    std::optional<TimePoint> tickAt;

    bool operator==(const Step&) const = default;
  };

  explicit KeepAlive(Options opts) : opts_(opts) {}

  // The connection is established at `now`: the first ping is one period away.
  Step start(TimePoint now);
  // Anything arrived from the platform (a message or a control frame).
  void heard(TimePoint now) { lastHeard_ = now; }
  // The ping timer fired. `wireOpen` is false once the WebSocket layer has
  // failed the connection by itself and waits for the platform's close.
  Step onTick(TimePoint now, bool wireOpen);
  // The watch timer fired (the silence limit, or the wait for a close answer).
  Step onWatch(TimePoint now);
  // The queued ping left (or failed); a later tick may queue another.
  void pingWritten() { pingQueued_ = false; }

  std::chrono::milliseconds silenceLimit() const { return opts_.pingInterval * kSilentPeriods; }

 private:
  Step checkSilence(TimePoint now);

  Options opts_;
  TimePoint lastHeard_{}, nextPing_{};
  bool pingQueued_ = false;
  bool watchArmed_ = false;
  bool awaitingClose_ = false;
};

}  // namespace orvane::tunnel
