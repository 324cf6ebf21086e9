// What a network does to the tunnel and to the provider's connection, in
// every phase of a connection's life: each fault ends the connection with a
// reason (or, dripping, only slows it down), the agent comes back online after
// the reconnect wait, and requests in flight end as the relay promises.
#include <gtest/gtest.h>

#include <functional>

#include "common/base64.h"
#include "fault_bed.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

struct Fault {
  const char* kind;
  Json extra;
  bool ends;  // the connection ends (drip only slows it down)
};

const std::vector<Fault>& faults() {
  static const std::vector<Fault> table = {
      {"reset", Json::object(), true},
      {"blackhole", Json::object(), true},
      {"cut", Json::object(), true},
      // Half the silence the keep-alive tolerates (fault_bed.h): a slow
      // patch, not a dead connection.
      {"drip", {{"gap_ms", 1}, {"duration_ms", 1500}}, false},
      {"garbage", Json::object(), true},
  };
  return table;
}

// A frame long enough that half of it is a cut in the middle of a message.
Json padded(const char* kind) { return {{"t", kind}, {"message", std::string(600, 'p')}}; }

class FaultTable : public ::testing::Test {
 protected:
  // After a fault that ends the connection seen at `faultAt`: the status went
  // offline with a reason that starts with `prefix`, the agent dialled again
  // no sooner than the first reconnect wait, and is online on a newer
  // connection that relays.
  void expectReconnected(Clock::time_point faultAt, int connBefore, const std::string& prefix, const std::string& id) {
    ASSERT_TRUE(eventually([&] {
      for (const auto& c : bed.changes())
        if (c.at >= faultAt && !c.status.Online) return true;
      return false;
    })) << "no offline status after the fault";
    Seen off;
    for (const auto& c : bed.changes()) {
      if (c.at >= faultAt && !c.status.Online) {
        off = c;
        break;
      }
    }
    EXPECT_EQ(off.status.Detail.rfind(prefix, 0), 0u) << off.status.Detail;
    EXPECT_EQ(off.status.LastErr, off.status.Detail);
    ASSERT_TRUE(eventually([&] { return bed.online() && bed.connections() > connBefore; }))
        << bed.agent->Status().Detail;
    // The proxy saw the next dial; its clock is this process's steady clock.
    double offAt = monotonicSeconds(off.at);
    double next = 0;
    Json accepts = bed.proxy.state("platform")["accepts"];
    for (const auto& a : accepts) {
      if (a.get<double>() > offAt) {
        next = a.get<double>();
        break;
      }
    }
    ASSERT_GT(next, 0.0) << "offline at " << offAt << ", accepts " << accepts.dump();
    EXPECT_GE(next - offAt, 0.25 - 0.005) << "reconnected before the wait";
    EXPECT_LT(next - offAt, 15.0);
    bed.expectRelayWorks(id);
  }

  // The connection survived a slow patch: same connection, online all along.
  void expectUnharmed(int connBefore, std::size_t changesBefore, const std::string& id) {
    bed.expectRelayWorks(id);
    EXPECT_EQ(bed.connections(), connBefore);
    EXPECT_EQ(bed.changes().size(), changesBefore);
    EXPECT_TRUE(bed.online());
  }

  // Online, with the models report that follows every welcome delivered:
  // that report is the agent's own request to the provider, and while it is
  // still dialing it would take a fault armed for the next provider
  // connection, or carry a cut meant for the test's traffic.
  void startOnline() { startOnline(bed.options()); }
  void startOnline(const agent::Options& opts) {
    bed.startAgent(opts);
    ASSERT_TRUE(eventually([&] { return bed.online(); }));
    const std::string conn = std::to_string(bed.connections());
    ASSERT_TRUE(eventually([&] { return !bed.received("?t=models_report&conn=" + conn).empty(); }));
  }

  FaultBed bed;
};

TEST_F(FaultTable, WhileDialing) {
  for (const auto& f : faults()) {
    SCOPED_TRACE(f.kind);
    Json extra = f.extra;
    extra["scope"] = "next";
    int before = bed.connections();
    ASSERT_EQ(bed.proxy.fault("platform", f.kind, extra), 0);
    auto at = Clock::now();
    bed.startAgent(bed.options());
    if (f.ends) {
      expectReconnected(at, before, "dial: ", std::string("dial-") + f.kind);
    } else {
      ASSERT_TRUE(eventually([&] { return bed.online(); }));
      expectUnharmed(before + 1, 1, std::string("dial-") + f.kind);
    }
    bed.stopAgent();
  }
}

TEST_F(FaultTable, BeforeWelcome) {
  for (const auto& f : faults()) {
    SCOPED_TRACE(f.kind);
    bed.tunnel("config", {{"welcome", false}});
    int before = bed.connections();
    bed.startAgent(bed.options());
    ASSERT_TRUE(eventually([&] { return !bed.received("?t=hello&conn=" + std::to_string(before + 1)).empty(); }));
    auto at = Clock::now();
    ASSERT_EQ(bed.proxy.fault("platform", f.kind, f.extra), 1);
    bed.tunnel("config", {{"welcome", true}});  // the next connection is welcomed
    if (std::string(f.kind) == "cut") bed.nudge(padded("welcome"));
    if (std::string(f.kind) == "drip") bed.push(padded("welcome"));
    if (f.ends) {
      expectReconnected(at, before + 1, "welcome: ", std::string("greet-") + f.kind);
    } else {
      ASSERT_TRUE(eventually([&] { return bed.online(); }));
      expectUnharmed(before + 1, 1, std::string("greet-") + f.kind);
    }
    bed.stopAgent();
  }
}

TEST_F(FaultTable, OnlineAndIdle) {
  for (const auto& f : faults()) {
    SCOPED_TRACE(f.kind);
    startOnline();
    int before = bed.connections();
    std::size_t changes = bed.changes().size();
    auto at = Clock::now();
    ASSERT_EQ(bed.proxy.fault("platform", f.kind, f.extra), 1);
    if (std::string(f.kind) == "cut") bed.nudge(padded("noop"));
    // A short frame: one byte per gap, it still lands inside the slow patch,
    // while a long one would keep the platform silent for its whole length.
    if (std::string(f.kind) == "drip") bed.push({{"t", "noop"}});
    if (f.ends) {
      expectReconnected(at, before, "", std::string("idle-") + f.kind);
    } else {
      // The slow patch passes before relaying.
      ASSERT_TRUE(eventually([&] { return bed.proxy.state("platform")["dripping"].get<int>() == 0; }));
      expectUnharmed(before, changes, std::string("idle-") + f.kind);
    }
    bed.stopAgent();
  }
}

TEST_F(FaultTable, InTheMiddleOfStreamingRelays) {
  for (const auto& f : faults()) {
    SCOPED_TRACE(f.kind);
    startOnline();
    int conn = bed.connections();
    std::size_t changes = bed.changes().size();
    int providerClosed = bed.proxy.state("provider")["closed_by_client"].get<int>();
    const std::string id = std::string("stream-") + f.kind;
    // A fault that ends the connection meets the stream still running: it
    // outlasts the silence the agent waits out (three ping intervals). The
    // slow patch (1.5 s) covers the whole of a 1.5 s stream, which must end
    // well inside the request's time limit (4 s) even on a loaded machine.
    bed.push({{"t", "req"},
              {"id", id},
              {"path", "/api/paas/v4/sim/sse"},
              {"query", f.ends ? "n=600&gap_ms=50" : "n=30&gap_ms=50"}});
    ASSERT_TRUE(eventually([&] { return bed.framesOf(id, conn).size() >= 3; }));
    auto at = Clock::now();
    ASSERT_EQ(bed.proxy.fault("platform", f.kind, f.extra), 1);
    if (f.ends) {
      expectReconnected(at, conn, "", id + "-after");
      // The stream on the dead connection never finished, and its provider
      // connection was let go rather than read on.
      for (const auto& r : bed.framesOf(id, conn)) {
        EXPECT_NE(r["frame"]["t"], "end");
        EXPECT_NE(r["frame"]["t"], "err");
      }
      EXPECT_TRUE(eventually([&] { return bed.proxy.state("provider")["closed_by_client"].get<int>() > providerClosed; }))
          << "closed by the agent before the stream: " << providerClosed << ", now: " << bed.proxy.state("provider").dump();
    } else {
      ASSERT_TRUE(eventually([&] {
        auto frames = bed.framesOf(id, conn);
        return !frames.empty() && frames.back()["frame"]["t"] == "end";
      })) << bed.framesOf(id, conn).dump();
      // Slowed down, not damaged: every event arrived, in order.
      std::string events;
      for (const auto& r : bed.framesOf(id, conn))
        if (r["frame"]["t"] == "chunk") events += *base64::decode(r["frame"]["data_b64"].get<std::string>());
      EXPECT_EQ(bed.framesOf(id, conn).front()["frame"]["t"], "head");
      EXPECT_NE(events.find("data: {\"i\":29,"), std::string::npos);
      EXPECT_EQ(events.size() - events.rfind("data: [DONE]\n\n"), 14u);
      expectUnharmed(conn, changes, id + "-after");
    }
    bed.stopAgent();
  }
}

// Messages built to exhaust the agent: a frame header announcing 2^63-1
// bytes (then one byte), and a frame nested 100,000 arrays deep. Each ends
// the connection like any undecodable message; the agent reconnects.
TEST_F(FaultTable, HostileMessages) {
  struct Hostile {
    const char* name;
    std::function<void()> send;
  };
  const std::string deep = "{\"t\":\"x\",\"usage_hint\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const Hostile cases[] = {
      {"huge frame header", [&] { bed.proxy.fault("platform", "garbage", {{"hex", "817f7fffffffffffffff00"}}); }},
      {"deep nesting", [&] { bed.tunnel("push", {{"raw", deep}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startOnline();
    int before = bed.connections();
    auto at = Clock::now();
    c.send();
    expectReconnected(at, before, "", std::string("hostile-") + (c.name[0] == 'h' ? "header" : "nesting"));
    bed.stopAgent();
  }
}

// Faults on the way to the provider end one request, never the tunnel.
class ProviderFaults : public FaultTable {
 protected:
  // Every case that must end in a final frame runs with a request limit no
  // passing run comes near: over a slow patch on a loaded machine a stream
  // can outlast the bed's 4 s, and the limit would end it first. Only the
  // silent provider's cases run with the bed's limit: it is what ends them.
  void startOnlineWithoutLimit() {
    agent::Options o = bed.options();
    o.requestLimit = std::chrono::minutes(10);
    startOnline(o);
  }
  // Drops the client's idle provider connections, so that the next request
  // dials a fresh one.
  void dropIdleProviderConnections() {
    bed.proxy.fault("provider", "reset");
    ASSERT_TRUE(eventually([&] { return bed.proxy.state("provider")["open"].get<int>() == 0; }));
  }
  static Json extraOf(const std::string& kind) {
    for (const auto& f : faults())
      if (kind == f.kind) return f.extra;
    return Json::object();
  }
  // A small request whose provider connection is dialled fresh and meets
  // `kind` before the head; answers the request's id.
  std::string pushIntoFaultedConnection(const std::string& kind) {
    dropIdleProviderConnections();
    Json extra = {{"scope", "next"}};
    extra.update(extraOf(kind));
    bed.proxy.fault("provider", kind, extra);
    const std::string id = "head-" + kind;
    bed.push({{"t", "req"}, {"id", id}, {"method", "POST"}, {"path", "/api/paas/v4/echo"},
              {"body_b64", "eyJtb2RlbCI6ImdsbSJ9"}});
    return id;
  }
  // A stream that meets `kind` once its head and first events are relayed.
  std::string faultStreamMidway(const std::string& kind, int conn) {
    const std::string id = "body-" + kind;
    bed.push({{"t", "req"}, {"id", id}, {"path", "/api/paas/v4/sim/sse"}, {"query", "n=40&gap_ms=50"}});
    EXPECT_TRUE(eventually([&] { return frames(id, conn).size() >= 3; }));
    EXPECT_GE(bed.proxy.fault("provider", kind, extraOf(kind)), 1);
    return id;
  }
  Json frames(const std::string& id, int conn) { return bed.framesOf(id, conn); }
  bool finished(const std::string& id, int conn) {
    auto f = frames(id, conn);
    return !f.empty() && (f.back()["frame"]["t"] == "end" || f.back()["frame"]["t"] == "err");
  }
};

TEST_F(ProviderFaults, BeforeTheResponseHead) {
  startOnlineWithoutLimit();
  int conn = bed.connections();
  std::size_t changes = bed.changes().size();
  struct Want {
    const char* kind;
    const char* code;  // "" for a normal answer
  };
  const Want wants[] = {{"reset", "upstream_failed"}, {"cut", "upstream_failed"}, {"drip", ""},
                        {"garbage", "upstream_failed"}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.kind);
    const std::string id = pushIntoFaultedConnection(w.kind);
    ASSERT_TRUE(eventually([&] { return finished(id, conn); }));
    bed.proxy.clear("provider");
    auto got = frames(id, conn);
    if (*w.code) {
      ASSERT_EQ(got.size(), 1u) << got.dump();
      EXPECT_EQ(got[0]["frame"]["t"], "err");
      EXPECT_EQ(got[0]["frame"]["code"], w.code);
    } else {
      EXPECT_EQ(got.front()["frame"]["t"], "head");
      EXPECT_EQ(got.back()["frame"]["t"], "end");
    }
  }
  expectUnharmed(conn, changes, "provider-head-after");
}

TEST_F(ProviderFaults, InTheMiddleOfTheBody) {
  startOnlineWithoutLimit();
  int conn = bed.connections();
  std::size_t changes = bed.changes().size();
  struct Want {
    const char* kind;
    const char* last;  // the request's last frame: "end" or "err"
  };
  const Want wants[] = {{"reset", "err"}, {"cut", "err"}, {"drip", "end"}, {"garbage", "err"}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.kind);
    const std::string id = faultStreamMidway(w.kind, conn);
    if (HasFailure()) return;
    ASSERT_TRUE(eventually([&] { return finished(id, conn); }));
    auto got = frames(id, conn);
    EXPECT_EQ(got.front()["frame"]["t"], "head");
    EXPECT_EQ(got.back()["frame"]["t"], w.last);
    if (std::string(w.last) == "err") {
      EXPECT_EQ(got.back()["frame"]["code"], "upstream_failed");
    } else {
      std::string body;
      for (const auto& r : got)
        if (r["frame"]["t"] == "chunk") body += r["frame"]["data_b64"].get<std::string>();
      EXPECT_FALSE(body.empty());
    }
  }
  expectUnharmed(conn, changes, "provider-body-after");
}

// A provider that falls silent is ended by the request's time limit: before
// the head with an "aborted" error, after it without a final frame, and the
// relay lets the provider's connection go.
TEST_F(ProviderFaults, SilenceEndsAtTheRequestLimit) {
  startOnline();
  int conn = bed.connections();
  std::size_t changes = bed.changes().size();
  {
    SCOPED_TRACE("before the head");
    const std::string id = pushIntoFaultedConnection("blackhole");
    ASSERT_TRUE(eventually([&] { return finished(id, conn); }));
    bed.proxy.clear("provider");
    auto got = frames(id, conn);
    ASSERT_EQ(got.size(), 1u) << got.dump();
    EXPECT_EQ(got[0]["frame"]["t"], "err");
    EXPECT_EQ(got[0]["frame"]["code"], "aborted");
  }
  {
    SCOPED_TRACE("in the body");
    auto pushed = Clock::now();
    const std::string id = faultStreamMidway("blackhole", conn);
    if (HasFailure()) return;
    int closed = bed.proxy.state("provider")["closed_by_client"].get<int>();
    ASSERT_TRUE(eventually([&] { return bed.proxy.state("provider")["closed_by_client"].get<int>() > closed; }));
    EXPECT_GE(Clock::now() - pushed, 4s - 50ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(finished(id, conn)) << frames(id, conn).dump();
  }
  expectUnharmed(conn, changes, "provider-silent-after");
}

}  // namespace
}  // namespace orvane::testing
