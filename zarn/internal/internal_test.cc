// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/internal.h"

#include <gtest/gtest.h>

namespace zarn::internal {
namespace {

// Checks that a hook slot starts empty, returns a callable copy of what was set, and can be
// emptied again.
TEST(InternalTest, SlotsStartEmptyAndKeepWhatIsSet) {
  EXPECT_FALSE(HealthCheckFunc().Get());
  std::string removed;
  BalancerUnregister().Set([&](const std::string& name) { removed = name; });
  BalancerUnregisterFunc f = BalancerUnregister().Get();
  ASSERT_TRUE(f);
  f("x");
  EXPECT_EQ(removed, "x");
  // The slot outlives this test while the hook refers to the local string, so it must not stay
  // installed.
  BalancerUnregister().Set(nullptr);
  EXPECT_FALSE(BalancerUnregister().Get());
  EXPECT_EQ(KeepaliveMinPingTime, std::chrono::seconds(10));
}

}  // namespace
}  // namespace zarn::internal
