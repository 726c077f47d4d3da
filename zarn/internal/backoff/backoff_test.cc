// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/backoff/backoff.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zarn::internal::backoff {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Checks the delay from two sides: Exponential::Backoff draws its own random number, so only a
// range can be asserted, while ExponentialDelay takes the draw as an argument and is compared with
// exact values.
TEST(BackoffTest, JitteredRanges) {
  struct Case {
    nanoseconds max_delay;
    int retries;
    nanoseconds lo, hi;  // [lo, hi)
  };
  // One retry gives 1.6s, and the jitter factors 0.8 and 1.2 turn that into 1280ms and 1920ms.
  const Case cases[] = {
      {120s, 1, 1280ms, 1920ms},
      {120s, 20, 96s, 144s},
      {2s, 3, 1600ms, 2400ms},  // 4.096s before the cap: capped before the jitter
      {120s, -1, 800ms, 1200ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "retries " << c.retries);
    Exponential e(c.max_delay);
    for (int i = 0; i < 200; ++i) {
      nanoseconds d = e.Backoff(c.retries);
      ASSERT_GE(d, c.lo);
      ASSERT_LT(d, c.hi);
    }
  }
}

TEST(BackoffTest, RetryZeroIsExactlyOneSecondWhateverTheCap) {
  // The caps below one second, zero and negative included, would shorten any other retry.
  for (nanoseconds max : {nanoseconds(100ms), nanoseconds(0), nanoseconds(-1s), nanoseconds(1h)}) {
    EXPECT_EQ(Exponential(max).Backoff(0), 1s);
  }
}

TEST(BackoffTest, ExactDelaysForGivenDraws) {
  struct Case {
    nanoseconds max_delay;
    int retries;
    double u;
    nanoseconds want;
  };
  // Retry 10 gives about 109.95s, still under the 120s cap; retry 11 would give about 175.9s and
  // is the first one cut. In the last row the factor 1.196 pushes the capped value past int64, so
  // it saturates.
  const Case cases[] = {
      {120s, 1, 0.5, 1600ms},
      {120s, 2, 0.5, 2560ms},
      {120s, 3, 0.5, 4096ms},
      {120s, 1, 0.0, 1280ms},
      {120s, 10, 0.5, 109951162777ns},  // 1.6^10 seconds, truncated to whole nanoseconds
      {120s, 11, 0.5, 120s},
      {120s, 11, 0.0, 96s},
      {0s, 5, 0.5, 0s},
      {-1s, 5, 0.5, 0s},
      {nanoseconds::max(), 1000, 0.99, nanoseconds::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "retries " << c.retries << " u " << c.u);
    nanoseconds got = ExponentialDelay(c.max_delay, c.retries, c.u);
    // Floating point: allow a nanosecond of rounding either way.
    EXPECT_LE(std::abs((got - c.want).count()), 1) << got.count();
  }
}

}  // namespace
}  // namespace zarn::internal::backoff
