// The keep-alive's decisions, driven event by event without a socket or a
// timer: each case is a story of what the connection saw and when, and the
// step the keep-alive must answer to each event.
#include "agent/tunnel/keep_alive.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace orvane::tunnel {

// Readable failures: times as milliseconds after the case's start.
const KeepAlive::TimePoint kT0 = KeepAlive::TimePoint{} + std::chrono::hours(1);

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// KeepAlive and outside the unnamed one. Instants print as milliseconds since kT0, and an unset
// one as "-".
void PrintTo(const KeepAlive::Step& s, std::ostream* os) {
  auto at = [](const std::optional<KeepAlive::TimePoint>& t) {
    return t ? std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*t - kT0).count()) : "-";
  };
  *os << "{close=\"" << s.close << "\" ping=" << s.ping << " watchAt=" << at(s.watchAt) << " tickAt=" << at(s.tickAt)
      << "}";
}

namespace {

using namespace std::chrono_literals;

// Tick and TickWireClosed both lead to onTick and differ only in its second argument: true while
// the wire is open, false once the WebSocket layer has closed it.
enum class Ev { Start, Heard, Tick, TickWireClosed, Watch, PingWritten };

// Heard and PingWritten return no step, so their `want` is not compared; what they change shows in
// the steps of later events.
struct Event {
  Ev ev;
  int atMs;
  KeepAlive::Step want{};  // for Start, Tick, TickWireClosed and Watch
};

KeepAlive::TimePoint at(int ms) { return kT0 + std::chrono::milliseconds(ms); }
// A step that queues a ping (or not), arms the watch at `watchMs` and the
// ping timer at `tickMs` (-1: leaves it alone).
KeepAlive::Step step(bool ping, int watchMs, int tickMs) {
  KeepAlive::Step s;
  s.ping = ping;
  // An unset time means the timer is not touched, which differs from 0: that would arm it at kT0
  // itself.
  if (watchMs >= 0) s.watchAt = at(watchMs);
  if (tickMs >= 0) s.tickAt = at(tickMs);
  return s;
}
KeepAlive::Step tick(int ms) { return step(false, -1, ms); }
KeepAlive::Step pingAndTick(int ms) { return step(true, -1, ms); }
KeepAlive::Step watch(int ms) { return step(false, ms, -1); }
// Every other field keeps its default, so a case that expects a close also expects no ping and no
// timer armed along with it.
KeepAlive::Step closeWith(std::string text) {
  KeepAlive::Step s;
  s.close = std::move(text);
  return s;
}
const KeepAlive::Step kNothing{};

// The 60s is three of the default 20s periods; a case with another interval needs its own text, as
// the last one has.
const std::string kSilent60 = "no frame, ping or pong from the platform for 60s";
// The 512 MiB in this text comes from the limit the test passes to the constructor, so the two
// must change together.
const std::string kUnanswered =
    "websocket: message refused (past 512 MiB or malformed); the platform did not answer the close";

struct Case {
  const char* name;
  std::vector<Event> events;
  std::chrono::milliseconds interval = 20s;
};

// Silence may last three periods from the last thing heard, or from the start. A watch is armed
// only if that limit falls before the next tick. With 20s periods and nothing heard since 0, the
// limit is 60000: a tick at 40000 sets the next for 60000 and needs no watch, but a late tick at
// 55000 sets it for 75000 and so arms one at 60000. If a watch is still pending, the tick leaves
// it alone, and onWatch moves it: heard at 70000, it fires at 120001 and asks for 130000.
const Case kCases[] = {
    {"first ping one period after start", {{Ev::Start, 0, tick(20000)}, {Ev::Tick, 20000, pingAndTick(40000)}}},
    {"a lively platform is pinged every period",
     {{Ev::Start, 0, tick(20000)},
      {Ev::Heard, 15000},
      {Ev::Tick, 20000, pingAndTick(40000)},
      {Ev::PingWritten, 20001},
      {Ev::Heard, 20002},
      {Ev::Tick, 40000, pingAndTick(60000)},
      {Ev::PingWritten, 40001},
      {Ev::Heard, 50000},
      {Ev::Tick, 60000, pingAndTick(80000)},
      {Ev::PingWritten, 60001},
      {Ev::Tick, 80000, pingAndTick(100000)}}},
    {"a ping still queued behind data is not queued twice",
     {{Ev::Start, 0, tick(20000)},
      {Ev::Heard, 19000},
      {Ev::Tick, 20000, pingAndTick(40000)},
      {Ev::Heard, 39000},
      {Ev::Tick, 40000, tick(60000)},
      {Ev::PingWritten, 45000},
      {Ev::Tick, 60000, pingAndTick(80000)}}},
    {"three silent periods close the connection",
     {{Ev::Start, 0, tick(20000)},
      {Ev::Tick, 20000, pingAndTick(40000)},
      {Ev::PingWritten, 20001},
      {Ev::Tick, 40000, pingAndTick(60000)},
      {Ev::PingWritten, 40001},
      {Ev::Tick, 60000, closeWith(kSilent60)}}},
    {"anything heard resets the silence",
     {{Ev::Start, 0, tick(20000)},
      {Ev::Tick, 20000, pingAndTick(40000)},
      {Ev::PingWritten, 20001},
      {Ev::Tick, 40000, pingAndTick(60000)},
      {Ev::PingWritten, 40001},
      {Ev::Heard, 59999},
      {Ev::Tick, 60000, pingAndTick(80000)}}},
    {"a late loop skips the missed ticks instead of catching up",
     {{Ev::Start, 0, tick(20000)}, {Ev::Heard, 50000}, {Ev::Tick, 55000, pingAndTick(75000)}}},
    {"silence that ends before the next tick is watched for exactly",
     {{Ev::Start, 0, tick(20000)},
      {Ev::Tick, 55000, step(true, 60000, 75000)},
      {Ev::Watch, 60000, closeWith(kSilent60)}}},
    {"a watch that finds the platform heard from again does nothing",
     {{Ev::Start, 0, tick(20000)},
      {Ev::Tick, 55000, step(true, 60000, 75000)},
      {Ev::Heard, 58000},
      {Ev::Watch, 60000, kNothing},
      {Ev::PingWritten, 60001},
      {Ev::Tick, 75000, pingAndTick(95000)}}},
    {"a watch that fired may be armed again by a later tick",
     {{Ev::Start, 0, tick(20000)},
      {Ev::Tick, 55000, step(true, 60000, 75000)},
      {Ev::Heard, 59000},
      {Ev::Watch, 60000, kNothing},
      {Ev::PingWritten, 60001},
      {Ev::Tick, 100000, step(true, 119000, 120000)},
      {Ev::Watch, 119000, closeWith(kSilent60)}}},
    {"a tick on a late loop leaves a pending watch to re-arm itself",
     {{Ev::Start, 0, tick(20000)},
      {Ev::Tick, 55000, step(true, 60000, 75000)},
      {Ev::Heard, 70000},
      {Ev::PingWritten, 70001},
      {Ev::Tick, 120000, pingAndTick(140000)},
      {Ev::Watch, 120001, watch(130000)},
      {Ev::Watch, 130000, closeWith(kSilent60)}}},
    {"a connection the WebSocket layer failed gets a close answer's time, then ends",
     {{Ev::Start, 0, tick(20000)},
      {Ev::Heard, 19000},
      {Ev::TickWireClosed, 20000, watch(25000)},
      {Ev::Watch, 25000, closeWith(kUnanswered)}}},
    {"silence outranks the wait for a close answer",
     {{Ev::Start, 0, tick(20000)}, {Ev::TickWireClosed, 60000, closeWith(kSilent60)}}},
    {"short periods read in milliseconds",
     {{Ev::Start, 0, tick(300)},
      {Ev::Tick, 300, pingAndTick(600)},
      {Ev::Tick, 600, tick(900)},
      {Ev::Tick, 900, closeWith("no frame, ping or pong from the platform for 900ms")}},
     300ms},
};

TEST(KeepAlive, Table) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The 5s is the wait for a close answer: a tick at 20000 on a closed wire arms the watch for
    // 25000. The last value is 512 MiB in bytes.
    KeepAlive k({c.interval, 5s, 512ull << 20});
    // One KeepAlive lives through all events of a case, so each expected step depends on those
    // before it, and a wrong one can make later ones fail as well.
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      const Event& e = c.events[i];
      SCOPED_TRACE("event " + std::to_string(i));
      switch (e.ev) {
        case Ev::Start: EXPECT_EQ(k.start(at(e.atMs)), e.want); break;
        case Ev::Heard: k.heard(at(e.atMs)); break;
        case Ev::Tick: EXPECT_EQ(k.onTick(at(e.atMs), true), e.want); break;
        case Ev::TickWireClosed: EXPECT_EQ(k.onTick(at(e.atMs), false), e.want); break;
        case Ev::Watch: EXPECT_EQ(k.onWatch(at(e.atMs)), e.want); break;
        // This frees the keep-alive to queue another ping. Without it the next tick only re-arms
        // the timer, as at 40000 in the case of the ping still queued behind data.
        case Ev::PingWritten: k.pingWritten(); break;
      }
    }
  }
}

// Whole seconds are written in s and anything else in ms, so 1500ms is not rounded; zero counts as
// whole seconds. The close texts in the table rely on this form.
TEST(KeepAlive, DurationText) {
  EXPECT_EQ(durationText(15s), "15s");
  EXPECT_EQ(durationText(1500ms), "1500ms");
  EXPECT_EQ(durationText(0ms), "0s");
}

}  // namespace
}  // namespace orvane::tunnel
