// SPDX-License-Identifier: Apache-2.0
#include "zarn/base/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zarn {
namespace {

TEST(EventTest, ConcurrentFireHasExactlyOneWinner) {
  for (int round = 0; round < 50; ++round) {
    Event e;
    std::atomic<int> wins{0};
    std::atomic<int> wakes{0};
    std::thread waiter([&] {
      if (e.Wait()) wakes++;
    });
    std::thread t1([&] { wins += e.Fire(); });
    std::thread t2([&] { wins += e.Fire(); });
    t1.join();
    t2.join();
    waiter.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(wakes.load(), 1);
    EXPECT_TRUE(e.HasFired());
  }
}

TEST(EventTest, CallbacksRunOnceAndCanBeRemoved) {
  Event e;
  int ran = 0, removed_ran = 0;
  e.OnFire([&] { ran++; });
  auto id = e.OnFire([&] { removed_ran++; });
  EXPECT_TRUE(e.RemoveCallback(id));
  EXPECT_FALSE(e.RemoveCallback(id));
  EXPECT_TRUE(e.Fire());
  EXPECT_FALSE(e.Fire());
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed_ran, 0);
  // After firing, a new callback runs at once and yields no id.
  EXPECT_EQ(e.OnFire([&] { ran++; }), 0u);
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace zarn
