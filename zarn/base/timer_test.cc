// SPDX-License-Identifier: Apache-2.0
#include "zarn/base/timer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "zarn/base/event.h"

namespace zarn {
namespace {

using namespace std::chrono_literals;

TEST(TimerTest, FiresAndStopReportsAlreadyFired) {
  Event fired;
  auto t = AfterFunc(1ms, [&] { fired.Fire(); });
  ASSERT_TRUE(fired.Wait(Clock::now() + 10s));
  EXPECT_FALSE(t->Stop());  // already fired
}

TEST(TimerTest, StopBeforeFiringPreventsIt) {
  std::atomic<int> ran{0};
  auto t = AfterFunc(1h, [&] { ran++; });
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  // Reset re-arms a stopped timer; the earlier schedule stays dead.
  Event fired;
  auto t2 = AfterFunc(1h, [&] { fired.Fire(); });
  EXPECT_TRUE(t2->Reset(1ms));
  ASSERT_TRUE(fired.Wait(Clock::now() + 10s));
  EXPECT_EQ(ran.load(), 0);
}

TEST(TimerTest, RunsInDueOrder) {
  std::mutex mu;
  std::vector<int> order;
  Event done;
  auto rec = [&](int v) {
    bool last;
    {
      std::lock_guard<std::mutex> l(mu);
      order.push_back(v);
      last = order.size() == 3;
    }
    // Fired after the lock is released: the test (and its mutex) may end as soon as it fires.
    if (last) done.Fire();
  };
  TimePoint base = Clock::now() + 20ms;
  auto t3 = TimerService::Default().At(base + 2ms, [&] { rec(3); });
  auto t1 = TimerService::Default().At(base, [&] { rec(1); });
  auto t2 = TimerService::Default().At(base + 1ms, [&] { rec(2); });
  ASSERT_TRUE(done.Wait(Clock::now() + 10s));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// A timer of an hour fires as soon as the clock is moved past it, and one beyond stays pending.
TEST(TimerTest, AdvancingTheClockFiresWhatBecameDue) {
  Event hour, day;
  auto a = AfterFunc(std::chrono::hours(1), [&] { hour.Fire(); });
  auto b = AfterFunc(std::chrono::hours(24), [&] { day.Fire(); });
  AdvanceClockForTesting(std::chrono::hours(2));
  EXPECT_TRUE(hour.Wait(Clock::now() + std::chrono::seconds(10)));
  EXPECT_FALSE(day.HasFired());
  // A timer made afterwards is not moved: the clock stayed true.
  Event later;
  auto c = AfterFunc(std::chrono::hours(1), [&] { later.Fire(); });
  EXPECT_FALSE(later.Wait(Clock::now() + std::chrono::milliseconds(50)));
  EXPECT_TRUE(b->Stop());
  EXPECT_TRUE(c->Stop());
}

}  // namespace
}  // namespace zarn
