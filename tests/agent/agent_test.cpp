/*
 * Checks the agent's pure decisions without a network: how long to wait before reconnecting,
 * whether a connection's end means a rejected token, how a server address becomes a tunnel URL,
 * and how a timestamp shows its zone. Most tests walk a table of inputs and expected results. The
 * random source is passed in as a function, so the bounds of the wait can be checked exactly. The
 * agent itself is only built, stopped and run in that order.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "agent/agent.h"
#include "agent/agent_impl.h"
#include "agent/tunnel/session.h"
#include "agent/tunnel/target.h"

namespace orvane::agent {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(Reconnect, WaitTable) {
  // [delay, lowest wait, highest wait] for connection ends 1..9 with the
  // shipped values; the highest comes from a source that returns n-1.
  struct Row {
    nanoseconds delay, low, high;
  };
  // The delay doubles up to the cap: after 32s comes 60s, not 64s. The highest wait adds half the
  // delay less 1ns, so 1s gives 1s + 499999999ns. At 60s the cap removes the jitter, and all three
  // columns are equal.
  const Row rows[] = {
      {1s, 1s, 1500ms - 1ns}, {2s, 2s, 3s - 1ns},   {4s, 4s, 6s - 1ns},
      {8s, 8s, 12s - 1ns},    {16s, 16s, 24s - 1ns}, {32s, 32s, 48s - 1ns},
      {60s, 60s, 60s},        {60s, 60s, 60s},       {60s, 60s, 60s},
  };
  auto zero = [](std::int64_t) -> std::int64_t { return 0; };
  auto top = [](std::int64_t n) -> std::int64_t { return n > 0 ? n - 1 : 0; };
  nanoseconds delay = 1s;
  int end = 1;
  for (const auto& r : rows) {
    EXPECT_EQ(delay, r.delay) << "end " << end;
    EXPECT_EQ(reconnectWait(delay, 60s, zero), r.low) << "end " << end;
    EXPECT_EQ(reconnectWait(delay, 60s, top), r.high) << "end " << end;
    // An empty function selects the built-in random source, so only the range can be checked.
    auto real = reconnectWait(delay, 60s, {});
    EXPECT_GE(real, r.low);
    EXPECT_LE(real, r.high);
    delay = nextDelay(delay, 60s);
    ++end;
  }
}

TEST(Reconnect, JitterIsHalfTheDelayInNanoseconds) {
  std::int64_t asked = -1;
  auto spy = [&](std::int64_t n) -> std::int64_t {
    asked = n;
    return 7;
  };
  // The source's answer is added as it is, even beyond the bound it was given: 3ns + 7ns = 10ns.
  EXPECT_EQ(reconnectWait(3ns, 60s, spy), 10ns);
  EXPECT_EQ(asked, 1);  // 3 / 2 with integer division
  EXPECT_EQ(reconnectWait(1s, 60s, spy), 1s + 7ns);
  EXPECT_EQ(asked, 500000000);
}

TEST(Reconnect, RandN) {
  EXPECT_EQ(randN(0), 0);
  EXPECT_EQ(randN(-5), 0);
  EXPECT_EQ(randN(1), 0);
  // A fair source returns 200 zeros in a row with a chance of 1 in 1000^200, so a failure here
  // means a constant source.
  bool sawNonZero = false;
  for (int i = 0; i < 200; ++i) {
    auto v = randN(1000);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 1000);
    sawNonZero |= v != 0;
  }
  EXPECT_TRUE(sawNonZero);
  auto big = randN(INT64_MAX);
  EXPECT_GE(big, 0);
}

TEST(InvalidToken, DecidedByTheCloseFrameOnly) {
  struct Case {
    const char* name;
    tunnel::EndReason reason;
    bool want;
  };
  // Code 4001 is enough by itself, and so is the token text in a close reason, whatever its case
  // or the code. The same number or text in the error message counts for nothing without a close
  // frame, and "4001" as the reason of code 4000 does not count either.
  const Case cases[] = {
      {"close code 4001", {"websocket: close 4001: bye", tunnel::CloseInfo{4001, "bye"}}, true},
      {"close code 4001 without reason", {"websocket: close 4001", tunnel::CloseInfo{4001, ""}}, true},
      {"reason names the token", {"x", tunnel::CloseInfo{1008, "invalid_agent_token"}}, true},
      {"reason in another case", {"x", tunnel::CloseInfo{4000, "Token: INVALID_AGENT_TOKEN."}}, true},
      {"before welcome", {"welcome: websocket: close 4001", tunnel::CloseInfo{4001, ""}}, true},
      {"another close code", {"websocket: close 4000: 4001", tunnel::CloseInfo{4000, "4001"}}, false},
      {"normal close", {"websocket: close 1000", tunnel::CloseInfo{1000, ""}}, false},
      {"port 4001 in a dial error", {"dial: connect 10.0.0.1:4001: Connection refused", std::nullopt}, false},
      {"token text in a network error", {"read: invalid_agent_token", std::nullopt}, false},
      {"refused handshake", {"dial: bad handshake: HTTP 401 Unauthorized", std::nullopt}, false},
      {"no reason at all", {"", std::nullopt}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isInvalidTokenErr(c.reason), c.want) << c.name;
}

// Switches the time zone of the whole process for one scope, so tests using it must not overlap
// with other threads that read local time.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // Copied into a string because setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(StatusSince, IsLocalRfc3339) {
  // POSIX zone strings count hours west of Greenwich, so their sign is the reverse of the RFC 3339
  // offset: CST-8 gives +08:00.
  const std::pair<const char*, const char*> zones[] = {
      {"UTC0", "Z$"}, {"CST-8", "\\+08:00$"}, {"NST+3:30", "-03:30$"}, {"IST-5:30", "\\+05:30$"}};
  for (const auto& [tz, suffix] : zones) {
    ZoneGuard zone(tz);
    std::string s = rfc3339Now();
    const std::regex stamp(R"re(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})re");
    bool stampOk = std::regex_search(s, stamp);
    bool zoneOk = std::regex_search(s, std::regex(suffix));
    EXPECT_TRUE(stampOk) << s;
    EXPECT_TRUE(zoneOk) << tz << ": " << s;
  }
}

TEST(TunnelUrl, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.com", "wss://example.com/agent/ws"},
      {"https://example.com/", "wss://example.com/agent/ws"},
      {"https://example.com///", "wss://example.com/agent/ws"},
      {"example.com", "wss://example.com/agent/ws"},
      {"example.com/", "wss://example.com/agent/ws"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/agent/ws"},
      {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080/agent/ws"},
      {"https://example.com:8443/base/", "wss://example.com:8443/base/agent/ws"},
      {"http://h/a/b", "ws://h/a/b/agent/ws"},
      {"https://http://h", "wss://h/agent/ws"},
      {"HTTP://h", "wss://HTTP://h/agent/ws"},
      {"", "wss:///agent/ws"},
  };
  for (const auto& [server, want] : cases) EXPECT_EQ(tunnel::tunnelUrl(server), want) << server;
}

TEST(Agent, FreshStatusAndStopBeforeRun) {
  int changes = 0;
  auto a = Agent::New({"http://127.0.0.1:9", "t", "k"}, [&](Status) { ++changes; });
  EXPECT_EQ(a->Status(), Status{});
  a->Stop();
  // The earlier Stop is remembered; otherwise this call would block the test in the connection
  // loop.
  a->Run();  // returns at once, no connection, no notification
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(a->Status(), Status{});
}

TEST(Agent, ShippedDurations) {
  Options o;
  EXPECT_EQ(o.handshakeTimeout, 15s);
  EXPECT_EQ(o.welcomeTimeout, 10s);
  EXPECT_EQ(o.pingInterval, 20s);
  EXPECT_EQ(o.pingWriteTimeout, 5s);
  EXPECT_EQ(o.reportInterval, 1h);
  EXPECT_EQ(o.requestLimit, 15min);
  EXPECT_EQ(o.initialDelay, 1s);
  EXPECT_EQ(o.maxDelay, 60s);
  EXPECT_FALSE(o.rand);
}

}  // namespace
}  // namespace orvane::agent
