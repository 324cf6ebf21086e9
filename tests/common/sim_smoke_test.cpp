/*
 * Starts a simulator and checks that both ports are positive and a platform request returns any
 * nonzero status.
 */
#include <gtest/gtest.h>

#include "sim_process.h"

namespace orvane::testing {
namespace {

TEST(Simulator, StartsAndStops) {
  SimProcess sim;
  EXPECT_GT(sim.platformPort(), 0);
  EXPECT_GT(sim.providerPort(), 0);
  EXPECT_NE(httpGet(sim.platformUrl() + "/nothing-here").status, 0);
}

}  // namespace
}  // namespace orvane::testing
