// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/zarnrand/zarnrand.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace zarn::internal::zarnrand {
namespace {

// Checks the random draws against their promised ranges, from one thread and from four at once,
// and that a bound below 1 ends the process.
TEST(ZarnrandTest, DrawsStayInRangeAndCoverIt) {
  std::set<int> seen;
  for (int i = 0; i < 2000; ++i) {
    int v = Intn(5);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 5);
    seen.insert(v);
    int64_t w = Int63n(INT64_MAX);
    ASSERT_GE(w, 0);
    ASSERT_EQ(Int63n(1), 0);
    double f = Float64();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
  }
  // The chance that 2000 fair draws miss a given value of five is 0.8^2000, so a smaller set means
  // a broken range, not bad luck.
  EXPECT_EQ(seen.size(), 5u);
}

TEST(ZarnrandTest, ConcurrentDraws) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([] {
      for (int i = 0; i < 1000; ++i) {
        EXPECT_LT(Int63n(10), 10);
      }
    });
  }
  for (auto& t : ts) t.join();
}

TEST(ZarnrandDeathTest, NonPositiveBoundIsACallerBug) {
  EXPECT_EXIT(Intn(0), testing::ExitedWithCode(1), "check failed");
  EXPECT_EXIT(Int63n(-1), testing::ExitedWithCode(1), "check failed");
}

}  // namespace
}  // namespace zarn::internal::zarnrand
