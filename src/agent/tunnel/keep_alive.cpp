#include "agent/tunnel/keep_alive.h"

namespace orvane::tunnel {

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

namespace {

KeepAlive::Step closing(std::string text) {
  KeepAlive::Step s;
  s.close = std::move(text);
  return s;
}

KeepAlive::Step watching(KeepAlive::TimePoint at) {
  KeepAlive::Step s;
  s.watchAt = at;
  return s;
}

}  // namespace

KeepAlive::Step KeepAlive::start(TimePoint now) {
  lastHeard_ = now;
  nextPing_ = now + opts_.pingInterval;
  Step s;
  s.tickAt = nextPing_;
  return s;
}

// Ticks keep their cadence; a loop that fell behind skips the missed ones
// rather than pinging in a burst.
KeepAlive::Step KeepAlive::onTick(TimePoint now, bool wireOpen) {
  nextPing_ += opts_.pingInterval;
  if (nextPing_ <= now) nextPing_ = now + opts_.pingInterval;
  Step step = checkSilence(now);
  if (!step.close.empty()) return step;
  if (!wireOpen) {
    // The WebSocket layer failed the connection with a close frame of its
    // own (a message past the bound, a protocol violation), and its read
    // then waits for the answering close without a limit. Give that answer
    // as long as a ping may take; no more ticks.
    awaitingClose_ = true;
    return watching(now + opts_.closeAnswerTimeout);
  }
  if (!pingQueued_) {
    pingQueued_ = true;
    step.ping = true;
  }
  step.tickAt = nextPing_;
  return step;
}

KeepAlive::Step KeepAlive::onWatch(TimePoint now) {
  watchArmed_ = false;
  if (awaitingClose_) {
    return closing("websocket: message refused (past " + std::to_string(opts_.maxMessage >> 20) +
                   " MiB or malformed); the platform did not answer the close");
  }
  return checkSilence(now);
}

// Closes a connection the platform has been silent on for too long; when
// the limit falls before the next ping, the watch timer waits for exactly
// it. Normally (a pong per ping) the watch is never armed.
KeepAlive::Step KeepAlive::checkSilence(TimePoint now) {
  auto limit = silenceLimit();
  if (now - lastHeard_ >= limit) return closing("no frame, ping or pong from the platform for " + durationText(limit));
  if (lastHeard_ + limit < nextPing_ && !watchArmed_) {
    watchArmed_ = true;
    return watching(lastHeard_ + limit);
  }
  return {};
}

}  // namespace orvane::tunnel
