/*
 * Runs a real agent against a simulated platform and checks how a tunnel session opens, stays
 * alive and ends, and what the agent reports about it. Tests configure the platform through
 * control() before start(), or disturb a running session afterwards, then wait with eventually()
 * because the two sides run concurrently. Two records are compared: the platform's state() and
 * received(), and the agent's Status() and notifications. Notifications are kept in order, so a
 * dropped session reads as online, offline with a reason, online again.
 */
#include "agent/tunnel/session.h"

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "sim_agent.h"
#include "tunnel/raw_platform.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

const char* kTokenInvalid = "登录已失效（绑定码被重置或在其他设备登录）";

using tunnel::Cause;
using tunnel::EndStep;

// Why the status says it is offline, as the value beside its detail.
::testing::AssertionResult endedIn(const agent::Status& s, EndStep step, Cause cause) {
  if (s.Why.step == step && s.Why.cause == cause) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "step " << static_cast<int>(s.Why.step) << ", cause "
                                       << static_cast<int>(s.Why.cause) << " for \"" << s.Detail << "\"";
}

TEST(Session, HelloWelcomeOnline) {
  SimAgent t;
  t.start();
  ASSERT_TRUE(t.waitOnline());
  auto hello = t.received("?t=hello");
  ASSERT_EQ(hello.size(), 1u);
  std::string host = tunnel::osHostname();
  std::string want = "{\"t\":\"hello\",\"agent_version\":\"desktop-0.2.1\"";
  if (!host.empty()) want += ",\"hostname\":" + Json(host).dump();
  // The raw text is compared, not parsed JSON, so key order, the lack of spaces and the closing
  // newline are all pinned. For a host named pc the text is
  // {"t":"hello","agent_version":"desktop-0.2.1","hostname":"pc"} and a newline.
  EXPECT_EQ(hello[0]["raw"].get<std::string>(), want + "}\n");
  auto st = t.state();
  ASSERT_EQ(st["handshakes"].size(), 1u);
  EXPECT_EQ(st["handshakes"][0]["status"], 101);
  auto s = t.agent->Status();
  EXPECT_EQ(s.Detail, "在线");
  EXPECT_EQ(s.LastErr, "");
  EXPECT_FALSE(s.Since.empty());
  auto n = t.notifications();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_TRUE(n[0].Online);
  // A second welcome or an unknown kind changes nothing.
  t.control("push", {{"frame", {{"t", "welcome"}}}});
  t.control("push", {{"frame", {{"t", "mystery"}, {"heartbeat_ms", 5}}}});
  t.control("push", {{"frame", {{"t", "err"}, {"id", "not-in-flight"}}}});
  // Sent last as a fence: frames on one connection arrive in order, so once this request is
  // counted the ones before it have been read too. It also shows that a request in a binary frame
  // counts.
  t.control("push", {{"binary", "{\"t\":\"req\",\"id\":\"b1\",\"path\":\"/api/paas/v4/x\"}"}});
  ASSERT_TRUE(eventually([&] { return t.agent->Status().ReqHandled == 1; }));
  EXPECT_EQ(t.state()["connections"], 1);
  EXPECT_EQ(t.notificationCount(), 1u);
}

TEST(Session, ServerPathStaysBeforeTunnelPath) {
  SimAgent t;
  t.start(t.options(), t.sim.platformUrl() + "/base/");
  ASSERT_TRUE(t.waitOnline());
}

TEST(Session, WelcomeTimeoutRetries) {
  SimAgent t;
  t.control("config", {{"welcome", false}});
  auto o = t.options();
  o.welcomeTimeout = 300ms;
  t.start(o);
  // A second connection means the first has timed out and was retried. No attempt gets a welcome,
  // so the error read below is the same whichever attempt set it last.
  ASSERT_TRUE(eventually([&] { return t.state()["connections"].get<int>() >= 2; }));
  auto s = t.agent->Status();
  EXPECT_FALSE(s.Online);
  EXPECT_EQ(s.LastErr, "welcome: i/o timeout (no welcome within 300ms)");
  EXPECT_EQ(s.Detail, s.LastErr);
  EXPECT_TRUE(endedIn(s, EndStep::Welcome, Cause::TimedOut));
  EXPECT_FALSE(t.returned);
}

TEST(Session, LateWelcomeCountsAsTimeout) {
  SimAgent t;
  // The welcome does come, but 1200 ms after the 300 ms limit, so the first notification must be
  // the timeout and not an online one.
  t.control("config", {{"welcome_delay_ms", 1500}});
  auto o = t.options();
  o.welcomeTimeout = 300ms;
  t.start(o);
  ASSERT_TRUE(eventually([&] { return t.notificationCount() >= 1; }));
  EXPECT_EQ(t.notifications()[0].Detail, "welcome: i/o timeout (no welcome within 300ms)");
}

TEST(Session, FirstFrameMustBeWelcome) {
  SimAgent t;
  t.control("config", {{"welcome", false},
                       {"first_frames", Json::array({{{"t", "req"}, {"id", "r1"}, {"path", "/api/paas/v4/m"}}})}});
  t.start();
  ASSERT_TRUE(eventually([&] { return t.notificationCount() >= 1; }));
  auto s = t.agent->Status();
  EXPECT_EQ(s.LastErr, "expected welcome, got req");
  EXPECT_TRUE(endedIn(s, EndStep::NotWelcome, Cause::None));
  EXPECT_EQ(s.Why.text, "req");
  // The request that took the welcome's place ends the session: it is neither counted nor
  // answered.
  EXPECT_EQ(s.ReqHandled, 0u);
  EXPECT_TRUE(t.received("?id=r1").empty());
}

TEST(Session, UndecodableFirstFrame) {
  SimAgent t;
  t.control("config", {{"welcome", false}, {"first_frames", Json::array({{{"raw", "[\"welcome\"]"}}})}});
  t.start();
  ASSERT_TRUE(eventually([&] { return t.notificationCount() >= 1; }));
  // rfind with position 0 can match only at the start, which makes this a prefix test; the rest of
  // the message is left open.
  EXPECT_EQ(t.agent->Status().LastErr.rfind("welcome: json: cannot decode array", 0), 0u) << t.agent->Status().LastErr;
}

TEST(Session, PingPayloadEchoedInPong) {
  SimAgent t;
  t.start();
  ASSERT_TRUE(t.waitOnline());
  t.control("ping", {{"data", "payload-1"}});
  t.control("ping", {{"data", ""}});
  ASSERT_TRUE(eventually([&] { return t.state()["pongs"].size() >= 2; }));
  auto pongs = t.state()["pongs"];
  EXPECT_EQ(pongs[0]["data"], "payload-1");
  EXPECT_EQ(pongs[1]["data"], "");
}

TEST(Session, PingBeforeWelcomeIsAnswered) {
  SimAgent t;
  t.control("config", {{"welcome_delay_ms", 500}, {"ping_after_welcome", "after"}});
  t.start();
  ASSERT_TRUE(t.waitOnline());
  ASSERT_TRUE(eventually([&] { return t.state()["pongs"].size() >= 1; }));
  EXPECT_EQ(t.state()["pongs"][0]["data"], "after");
}

TEST(Session, KeepAlivePings) {
  SimAgent t;
  auto o = t.options();
  o.pingInterval = 100ms;
  t.start(o);
  ASSERT_TRUE(t.waitOnline());
  ASSERT_TRUE(eventually([&] { return t.state()["pings"].size() >= 3; }));
  auto pings = t.state()["pings"];
  for (const auto& p : pings) EXPECT_EQ(p["data"], "");
  EXPECT_EQ(t.state()["connections"], 1);
}

// Shared end of the token tests: the agent must give up by itself, without Stop(). The ASSERT
// macros return from this helper only, so a caller's later checks still run after a failure here.
void expectTokenRejected(SimAgent& t) {
  ASSERT_TRUE(eventually([&] { return t.returned.load(); }));
  auto n = t.notifications();
  ASSERT_GE(n.size(), 2u);
  // Counted from the end because the start differs: a session that was online first gives three
  // notifications, one closed on its hello gives two.
  const auto& first = n[n.size() - 2];
  const auto& second = n.back();
  EXPECT_FALSE(first.Online);
  EXPECT_EQ(first.Detail, kTokenInvalid);
  EXPECT_EQ(first.LastErr, kTokenInvalid);
  // The end of the session is published first and the verdict on the token second, so only the
  // last status carries the flag.
  EXPECT_FALSE(first.TokenInvalid);
  EXPECT_FALSE(second.Online);
  EXPECT_EQ(second.Detail, kTokenInvalid);
  EXPECT_TRUE(second.TokenInvalid);
  EXPECT_TRUE(endedIn(second, EndStep::TokenInvalid, Cause::None));
  EXPECT_EQ(t.agent->Status(), second);
  EXPECT_EQ(t.state()["connections"], 1);  // never reconnects
}

TEST(Session, Close4001StopsReconnecting) {
  SimAgent t;
  t.start();
  ASSERT_TRUE(t.waitOnline());
  // The code alone decides here; the reason says nothing about a token.
  t.control("close", {{"code", 4001}, {"reason", "bye"}});
  expectTokenRejected(t);
  EXPECT_EQ(t.notificationCount(), 3u);
}

TEST(Session, CloseReasonInvalidTokenStopsReconnecting) {
  SimAgent t;
  t.start();
  ASSERT_TRUE(t.waitOnline());
  // Here the reason decides, since OtherCloseReconnects sends the same code 4000 and is dialed
  // again. The mixed case shows that the match ignores letter case.
  t.control("close", {{"code", 4000}, {"reason", "Invalid_Agent_Token"}});
  expectTokenRejected(t);
}

TEST(Session, Close4001BeforeWelcomeStopsReconnecting) {
  SimAgent t;
  t.control("config", {{"close_on_hello", {{"code", 4001}, {"reason", ""}}}});
  t.start();
  expectTokenRejected(t);
  EXPECT_EQ(t.notificationCount(), 2u);
}

TEST(Session, OtherCloseReconnects) {
  SimAgent t;
  t.start();
  ASSERT_TRUE(t.waitOnline());
  // The digits 4001 stand only in the reason. The verdict must not come from them, so this is an
  // ordinary end and the agent dials again.
  t.control("close", {{"code", 4000}, {"reason", "going away 4001"}});
  ASSERT_TRUE(eventually([&] { return t.notificationCount() >= 3; }));
  auto n = t.notifications();
  EXPECT_EQ(n[1].Detail, "websocket: close 4000: going away 4001");
  EXPECT_EQ(n[1].LastErr, n[1].Detail);
  EXPECT_TRUE(endedIn(n[1], EndStep::ClosedByPlatform, Cause::None));
  EXPECT_EQ(n[1].Why.closeCode, 4000);
  EXPECT_EQ(n[1].Why.text, "going away 4001");
  EXPECT_FALSE(n[1].TokenInvalid);
  EXPECT_TRUE(n[2].Online);
  EXPECT_EQ(n[2].LastErr, "");
  EXPECT_EQ(n[2].Since.empty(), false);
  // The agent answered the platform's close with its own.
  auto closes = t.state()["closes"];
  ASSERT_GE(closes.size(), 1u);
  EXPECT_EQ(closes[0]["code"], 4000);
}

// A close reason that quotes the agent token reaches neither the detail nor
// the facts a face words in its own language.
TEST(Session, CloseReasonQuotingTheTokenIsRedacted) {
  SimAgent t;
  t.start();
  ASSERT_TRUE(t.waitOnline());
  t.control("close", {{"code", 1011}, {"reason", "bye Bearer " + t.token}});
  ASSERT_TRUE(eventually([&] { return t.notificationCount() >= 2; }));
  auto s = t.notifications()[1];
  EXPECT_EQ(s.Detail, "websocket: close 1011: bye Bearer ***");
  EXPECT_EQ(s.Why.text, "bye Bearer ***");
  EXPECT_EQ(s.Why.causeText.find(t.token), std::string::npos);
}

TEST(Session, DroppedConnectionReconnects) {
  SimAgent t;
  t.start();
  ASSERT_TRUE(t.waitOnline());
  t.control("close", {{"abort", true}});
  ASSERT_TRUE(eventually([&] { return t.notificationCount() >= 3; }));
  EXPECT_FALSE(t.notifications()[1].Online);
  EXPECT_TRUE(t.notifications()[2].Online);
}

TEST(Session, RefusedHandshakeKeepsRetrying) {
  SimAgent t;
  t.token = "wrong-token";
  t.start();
  // A 401 in the handshake is not the verdict that a 4001 close is: the agent keeps dialing, with
  // TokenInvalid unset and its run not returned.
  ASSERT_TRUE(eventually([&] { return t.state()["connections"].get<int>() >= 3; }));
  auto s = t.agent->Status();
  EXPECT_EQ(s.LastErr, "dial: bad handshake: HTTP 401 Unauthorized");
  EXPECT_TRUE(endedIn(s, EndStep::Handshake, Cause::None));
  EXPECT_EQ(s.Why.httpStatus, 401);
  EXPECT_FALSE(s.TokenInvalid);
  EXPECT_FALSE(t.returned);
  auto handshakes = t.state()["handshakes"];
  for (const auto& h : handshakes) EXPECT_EQ(h["status"], 401);
}

TEST(Session, RefusedConnectionOnPort4001IsNotATokenVerdict) {
  // Nothing listens on the address: the error text names port 4001.
  SimAgent t;
  auto o = t.options();
  t.start(o, "http://127.0.0.1:4001");
  ASSERT_TRUE(eventually([&] { return t.notificationCount() >= 3; }));
  auto s = t.agent->Status();
  // The number really is in the error text, as the dialed port. That gives the checks below their
  // point: an agent that searched the text for 4001 would stop here instead of retrying.
  EXPECT_NE(s.LastErr.find("4001"), std::string::npos) << s.LastErr;
  EXPECT_EQ(s.LastErr.rfind("dial: ", 0), 0u);
  EXPECT_TRUE(endedIn(s, EndStep::Dial, Cause::Refused));
  EXPECT_FALSE(s.TokenInvalid);
  EXPECT_FALSE(t.returned);
}

TEST(Session, HandshakeTimeout) {
  SimAgent t;
  t.control("config", {{"handshake_delay_ms", 3000}});
  auto o = t.options();
  o.handshakeTimeout = 200ms;
  t.start(o);
  ASSERT_TRUE(eventually([&] { return t.notificationCount() >= 1; }));
  EXPECT_EQ(t.notifications()[0].Detail, "dial: i/o timeout (no handshake within 200ms)");
  // A handshake that gets no answer in time is filed under Dial. EndStep::Handshake stands for an
  // answer that refuses, like the 401 in RefusedHandshakeKeepsRetrying.
  EXPECT_TRUE(endedIn(t.notifications()[0], EndStep::Dial, Cause::TimedOut));
}

TEST(Session, StopWhileOnline) {
  SimAgent t;
  t.start();
  ASSERT_TRUE(t.waitOnline());
  t.agent->Stop();
  ASSERT_TRUE(eventually([&] { return t.returned.load(); }, 10s));
  auto n = t.notifications();
  ASSERT_EQ(n.size(), 2u);  // online, then offline with the reason
  EXPECT_FALSE(n[1].Online);
  EXPECT_EQ(n[1].Detail, "connection closed: agent stopped");
  EXPECT_TRUE(endedIn(n[1], EndStep::Stopped, Cause::None));
  // The platform notices the end in its own time, so its flag is awaited rather than read once.
  ASSERT_TRUE(eventually([&] { return !t.state()["open"].get<bool>(); }));
  EXPECT_EQ(t.state()["connections"], 1);
}

TEST(Session, StopWhileWaitingForWelcome) {
  SimAgent t;
  t.control("config", {{"welcome", false}});
  t.start();
  ASSERT_TRUE(eventually([&] { return t.received("?t=hello").size() == 1; }));
  t.agent->Stop();
  ASSERT_TRUE(eventually([&] { return t.returned.load(); }, 10s));
  auto n = t.notifications();
  ASSERT_EQ(n.size(), 1u);
  // The platform holding "hello" does not mean the agent has seen its write
  // complete: a stop in between ends the hello step instead.
  EXPECT_TRUE(n[0].Detail == "welcome: connection closed: agent stopped" ||
              n[0].Detail == "hello: connection closed: agent stopped")
      << n[0].Detail;
}

TEST(Session, StopDuringWait) {
  SimAgent t;
  t.token = "wrong-token";
  auto o = t.options();
  // The wait between attempts is far longer than the 10 s allowed below, so returning in time
  // proves that Stop() cuts it short. The agent is already offline by then, hence no second
  // notification.
  o.initialDelay = 60s;
  o.maxDelay = 60s;
  t.start(o);
  ASSERT_TRUE(eventually([&] { return t.notificationCount() == 1; }));
  t.agent->Stop();
  ASSERT_TRUE(eventually([&] { return t.returned.load(); }, 10s));
  EXPECT_EQ(t.notificationCount(), 1u);
  EXPECT_EQ(t.state()["connections"], 1);
}

TEST(Session, ReqHandledAcrossReconnects) {
  SimAgent t;
  t.start();
  ASSERT_TRUE(t.waitOnline());
  // Requests count even for a path like /nope, and further down for a frame without any path.
  for (const char* id : {"a", "b"}) t.control("push", {{"frame", {{"t", "req"}, {"id", id}, {"path", "/nope"}}}});
  ASSERT_TRUE(eventually([&] { return t.agent->Status().ReqHandled == 2; }));
  t.control("close", {{"code", 1000}});
  ASSERT_TRUE(eventually([&] { return t.notificationCount() >= 3 && t.agent->Status().Online; }));
  EXPECT_EQ(t.notifications()[1].ReqHandled, 2u);  // not reset by going offline
  t.control("push", {{"frame", {{"t", "req"}, {"id", "c"}}}});
  ASSERT_TRUE(eventually([&] { return t.agent->Status().ReqHandled == 3; }));
}

TEST(Session, UndecodableFrameEndsConnection) {
  // The text before the first bracket is 22 bytes long and its object is level 1, so the brackets
  // at offsets 22 to 532 open levels 2 to 512. The one at offset 533 would open level 513, which
  // is the byte named in the expected error.
  const std::string deep = "{\"t\":\"x\",\"usage_hint\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const std::pair<std::string, std::string> cases[] = {
      {"[1]", "json: cannot decode array"},
      {"{\"heartbeat_ms\":\"x\"}", "json: cannot decode string into frame field \"heartbeat_ms\""},
      {"{\"t\":\"req\"", "json: parse error"},
      // Nesting is bounded before it can exhaust the stack.
      {deep, "json: parse error at byte 533: nesting deeper than 512 levels"},
  };
  SimAgent t;
  t.start();
  int online = 0;
  for (const auto& [raw, want] : cases) {
    ASSERT_TRUE(t.waitOnline());
    ++online;
    // Taken before the push so that the search below starts after the errors of earlier cases and
    // cannot mistake one of them for this one.
    std::size_t before = t.notificationCount();
    t.control("push", {{"raw", raw}});
    // The first change that carries an error; an online change may still
    // come in before it (the same connection's late news).
    std::string err;
    ASSERT_TRUE(eventually([&] {
      auto n = t.notifications();
      for (std::size_t i = before; i < n.size(); ++i)
        if (!n[i].LastErr.empty()) {
          err = n[i].LastErr;
          return true;
        }
      return false;
    }));
    EXPECT_EQ(err.rfind(want, 0), 0u) << raw << " -> " << err;
  }
  // One for each case: the agent came back online after every bad frame but the last, whose
  // reconnect is not awaited.
  EXPECT_EQ(online, 4);
}

// A frame header announcing 2^63-1 bytes: the message is refused by its
// size before anything is allocated; this platform does not answer the
// close that follows, and the agent reconnects all the same.
TEST(Session, OversizedMessageEndsConnection) {
  RawPlatform platform(RawPlatform::After::HugeHeader);
  SimAgent t;
  auto o = t.options();
  o.pingInterval = 500ms;
  o.pingWriteTimeout = 200ms;
  t.start(o, platform.url());
  // The connection count shows the redial and the notification count shows that the end was
  // reported. They come from different sides, so both are awaited.
  ASSERT_TRUE(eventually([&] { return platform.connections() >= 2 && t.notificationCount() >= 2; }));
  auto n = t.notifications();
  EXPECT_TRUE(n[0].Online);
  EXPECT_FALSE(n[1].Online);
  EXPECT_EQ(n[1].LastErr, "websocket: message refused (past 512 MiB or malformed); the platform did not answer the close");
}

// A path that stops forwarding while both sockets stay open: nothing at all
// arrives for three ping periods, so the connection ends and is dialed again.
TEST(Session, SilentTunnelEndsAfterThreePingPeriods) {
  RawPlatform platform(RawPlatform::After::Silent);
  SimAgent t;
  auto o = t.options();
  o.pingInterval = 200ms;
  t.start(o, platform.url());
  ASSERT_TRUE(eventually([&] { return platform.connections() >= 2 && t.notificationCount() >= 2; }));
  auto n = t.notifications();
  EXPECT_TRUE(n[0].Online);
  EXPECT_FALSE(n[1].Online);
  // Three periods of 200 ms make the 600 ms in the text, so a change to pingInterval above changes
  // this string as well.
  EXPECT_EQ(n[1].LastErr, "no frame, ping or pong from the platform for 600ms");
  EXPECT_TRUE(endedIn(n[1], EndStep::Silent, Cause::TimedOut));
}

// Pongs keep a connection alive that has nothing else to say.
TEST(Session, PongsAloneKeepTheConnection) {
  SimAgent t;
  auto o = t.options();
  o.pingInterval = 100ms;
  t.start(o);
  ASSERT_TRUE(t.waitOnline());
  // At 100 ms a period, silence would end the session after 300 ms. The tenth ping leaves about a
  // second after the start, so the connection has by then outlived that limit several times over.
  ASSERT_TRUE(eventually([&] { return t.state()["pings"].size() >= 10; }));
  EXPECT_EQ(t.state()["connections"], 1);
  EXPECT_EQ(t.notificationCount(), 1u);
}

}  // namespace
}  // namespace orvane::testing
