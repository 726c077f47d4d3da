// SPDX-License-Identifier: Apache-2.0
#include "zarn/base/wait.h"

#include <gtest/gtest.h>

#include <thread>

#include "zarn/base/event.h"

namespace zarn {
namespace {

// Exercises WaitAny and Notifier: sources that are ready before the call are answered by argument
// order without blocking, while the others go through registering a waiter and blocking until a
// signal or the deadline.
TEST(WaitAnyTest, PrefersEarlierArgumentWhenSeveralAreReady) {
  Event a, b;
  Notifier n;
  a.Fire();
  b.Fire();
  n.Notify();
  EXPECT_EQ(WaitAny({&n, &a, &b}), 0);  // takes the token
  EXPECT_EQ(WaitAny({&n, &a, &b}), 1);  // token gone; events stay fired
  EXPECT_EQ(WaitAny({&b, &a}), 0);
}

TEST(WaitAnyTest, DeadlineAndLateSignal) {
  Event e;
  Notifier n;
  EXPECT_EQ(WaitAny({&e, &n}, Clock::now() + std::chrono::milliseconds(5)), -1);
  std::thread t([&] { n.Notify(); });
  EXPECT_EQ(WaitAny({&e, &n}), 1);
  t.join();
  // The wait that returned 1 consumed the token, so none is left to take.
  EXPECT_FALSE(n.TryTake());
}

TEST(NotifierTest, HoldsAtMostOneToken) {
  Notifier n;
  EXPECT_TRUE(n.Notify());
  EXPECT_FALSE(n.Notify());
  EXPECT_TRUE(n.TryTake());
  EXPECT_FALSE(n.TryTake());
  EXPECT_FALSE(n.Wait(Clock::now()));
}

TEST(WaitAnyTest, ManyThreadsWakeOnOneEvent) {
  Event e;
  std::vector<std::thread> ts;
  std::atomic<int> woke{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      if (WaitAny({&e}) == 0) woke++;
    });
  }
  // Threads that reach WaitAny only after this still get 0, since a fired Event stays ready.
  e.Fire();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke.load(), 8);
}

}  // namespace
}  // namespace zarn
