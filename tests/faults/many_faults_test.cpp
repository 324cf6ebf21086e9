// A hundred faults in a row leave nothing behind: afterwards the agent is
// online and the process holds the descriptors, threads and heap it held
// before. The same for the controller's agent over many pause/resume and
// sign-in cycles.
#include <gtest/gtest.h>

#include "controller_fixture.h"
#include "fault_bed.h"
#include "footprint.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kFaults = 100;
constexpr std::int64_t kHeapSlack = 1 << 20;  // allocator caches, gtest's own records
constexpr int kFdSlack = 2;                   // idle provider connections the client may pool

// Waits until the footprint is back at `base` (within the slack), then checks it.
void expectBackAt(const Footprint& base) {
  Footprint now;
  eventually([&] {
    now = Footprint::now();
    return now.fds <= base.fds + kFdSlack && now.threads <= base.threads &&
           (!kHeapMeasurable || now.heapBytes <= base.heapBytes + kHeapSlack);
  });
  ::testing::Test::RecordProperty("before", ::testing::PrintToString(base));
  ::testing::Test::RecordProperty("after", ::testing::PrintToString(now));
  std::cout << "footprint before: " << base << "\nfootprint after:  " << now << "\n";
  EXPECT_LE(now.fds, base.fds + kFdSlack);
  EXPECT_LE(now.threads, base.threads);
  if (kHeapMeasurable) {
    EXPECT_LE(now.heapBytes, base.heapBytes + kHeapSlack);
  }
}

class ManyFaults : public ::testing::Test {
 protected:
  // One fault of kind `n % 7` on the open connection; every other one hits
  // while a streamed relay is in flight.
  void oneFault(int n) {
    int conn = bed.connections();
    if (n % 2 == 0) {
      const std::string id = "s" + std::to_string(n);
      bed.push({{"t", "req"}, {"id", id}, {"path", "/api/paas/v4/sim/sse"}, {"query", "n=200&gap_ms=20"}});
      ASSERT_TRUE(eventually([&] { return bed.framesOf(id, conn).size() >= 2; })) << n;
    }
    switch (n % 7) {
      case 0: bed.proxy.fault("platform", "reset"); break;
      case 1: bed.proxy.fault("platform", "cut"); bed.nudge({{"t", "noop"}, {"message", std::string(900, 'c')}}); break;
      case 2: bed.proxy.fault("platform", "garbage"); break;
      case 3: bed.tunnel("close", {{"code", 1011}, {"reason", "going away"}}); break;
      case 4: bed.tunnel("close", {{"abort", true}}); break;
      case 5: bed.proxy.fault("platform", "blackhole"); break;
      case 6: bed.proxy.fault("platform", "cut", {{"after", 3}}); bed.nudge({{"t", "noop"}}); break;
    }
    ASSERT_TRUE(eventually([&] { return bed.connections() > conn && bed.online(); })) << "fault " << n << ": "
                                                                                      << bed.agent->Status().Detail;
  }

  FaultBed bed;
};

TEST_F(ManyFaults, AgentComesBackAndKeepsNothing) {
  agent::Options o = bed.options();
  o.initialDelay = 20ms;
  o.maxDelay = 100ms;
  bed.startAgent(o);
  ASSERT_TRUE(eventually([&] { return bed.online(); }));
  // One of each first, so that what is made once (pools, caches) exists.
  for (int n = 0; n < 7; ++n) {
    oneFault(n);
    if (HasFatalFailure()) return;
  }
  bed.expectRelayWorks("warm");
  Footprint base = Footprint::now();

  for (int n = 0; n < kFaults; ++n) {
    oneFault(n);
    if (HasFatalFailure()) return;
  }
  ASSERT_TRUE(eventually([&] { return bed.online(); }));
  bed.expectRelayWorks("after");
  EXPECT_GE(bed.connections(), 7 + kFaults + 1);
  expectBackAt(base);
}

}  // namespace
}  // namespace orvane::testing

namespace orvane::app::testing {
namespace {

using orvane::testing::expectBackAt;
using orvane::testing::Footprint;

class ManyCycles : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    signedIn("sk-cycles");
    app().startup(&shell_);
    ASSERT_TRUE(online());
  }
  bool waitOnline() {
    return eventually([&] { return app().GetStatus().Online; });
  }
};

TEST_F(ManyCycles, PauseAndResume) {
  auto cycle = [&] {
    ASSERT_TRUE(app().Pause());
    EXPECT_FALSE(app().GetStatus().Online);
    ASSERT_TRUE(app().Resume());
    ASSERT_TRUE(waitOnline());
  };
  for (int i = 0; i < 3; ++i) cycle();
  Footprint base = Footprint::now();
  for (int i = 0; i < orvane::testing::kFaults; ++i) {
    cycle();
    if (HasFatalFailure()) return;
  }
  expectBackAt(base);
  int conns = tunnelConnections();
  EXPECT_GE(conns, orvane::testing::kFaults + 4);
  // One tunnel at the end, and no agent left behind from any cycle.
  EXPECT_TRUE(eventually([&] { return tunnelState()["open"] == true; }));
}

TEST_F(ManyCycles, SignInAgain) {
  // Every sign-in issues a new agent token; only the newest one opens the tunnel.
  accountConfig({{"rotate_token", true}});
  auto cycle = [&] {
    auto user = app().Login(kDemoUser, kDemoPassword);
    ASSERT_TRUE(user) << user.error();
    ASSERT_TRUE(app().RestartAgent());
    ASSERT_TRUE(waitOnline());
  };
  for (int i = 0; i < 3; ++i) cycle();
  Footprint base = Footprint::now();
  for (int i = 0; i < orvane::testing::kFaults; ++i) {
    cycle();
    if (HasFatalFailure()) return;
  }
  expectBackAt(base);
  EXPECT_EQ(LoadConfigAsRead().OfficialKey, "sk-cycles");
}

}  // namespace
}  // namespace orvane::app::testing
