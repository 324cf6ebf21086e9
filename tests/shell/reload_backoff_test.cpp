// The pause before reloading a web process that died, and when the user is
// told: time is passed in, so the table runs instantly.
#include "shell/reload_backoff.h"

#include <gtest/gtest.h>

namespace orvane::shell {
namespace {

using namespace std::chrono_literals;
using Clock = ReloadBackoff::Clock;

TEST(ReloadBackoff, GrowsToItsCapAndTellsTheUserFromTheThirdFailure) {
  ReloadBackoff b;
  const Clock::time_point t0{};
  struct Step {
    std::chrono::milliseconds wait;
    bool notice;
  };
  const Step expected[] = {{1s, false}, {2s, false}, {4s, true},  {8s, true},
                           {16s, true}, {32s, true}, {60s, true}, {60s, true}};
  int n = 0;
  for (const auto& e : expected) {
    SCOPED_TRACE(n);
    // A load that is followed at once by the next death counts as a failure.
    b.loaded(t0 + std::chrono::seconds(n));
    auto next = b.crashed(t0 + std::chrono::seconds(n) + 500ms);
    EXPECT_EQ(next.wait, e.wait);
    EXPECT_EQ(next.notice, e.notice);
    EXPECT_EQ(next.failuresInARow, ++n);
  }
}

TEST(ReloadBackoff, APageThatStayedUpStartsAfresh) {
  ReloadBackoffOptions opts;
  opts.healthy = 10s;
  ReloadBackoff b(opts);
  const Clock::time_point t0{};
  b.crashed(t0);
  b.crashed(t0 + 1s);
  auto third = b.crashed(t0 + 3s);  // never loaded in between
  EXPECT_TRUE(third.notice);
  EXPECT_EQ(third.wait, 4s);

  b.loaded(t0 + 10s);
  auto early = b.crashed(t0 + 19s);  // up for 9 s only: still in a row
  EXPECT_EQ(early.failuresInARow, 4);
  b.loaded(t0 + 30s);
  auto later = b.crashed(t0 + 40s);  // up for 10 s: working again
  EXPECT_EQ(later.failuresInARow, 1);
  EXPECT_EQ(later.wait, 1s);
  EXPECT_FALSE(later.notice);
}

}  // namespace
}  // namespace orvane::shell
