// SPDX-License-Identifier: Apache-2.0
#include "zarn/base/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

// Fire takes no lock when nobody is registered: a waiter or callback that registers while the
// event fires must still be woken or run, exactly once. The firing thread starts after a spin of
// varying length, so that it meets the others at every step of their registration.
TEST(EventTest, RegisteringWhileItFiresIsNeverMissed) {
  for (int kind = 0; kind < 2; ++kind) {
    for (int round = 0; round < 400; ++round) {
      SCOPED_TRACE(round);
      Event e;
      std::atomic<int> done{0};
      std::atomic<bool> go{false};
      std::vector<std::thread> ts;
      for (int i = 0; i < 2; ++i) {
        ts.emplace_back([&] {
          while (!go.load()) {
          }
          if (kind == 0) {
            // A lost wake-up shows as the wait running into its deadline (where it looks
            // once more and finds the event fired).
            TimePoint deadline = Clock::now() + std::chrono::seconds(10);
            if (e.Wait(deadline) && Clock::now() < deadline) done++;
          } else {
            e.OnFire([&] { done++; });
          }
        });
      }
      ts.emplace_back([&, round] {
        while (!go.load()) {
        }
        for (int spin = 0; spin < (round % 40) * 50; ++spin) {
          asm volatile("" ::: "memory");
        }
        e.Fire();
      });
      go.store(true);
      for (auto& t : ts) t.join();
      ASSERT_EQ(done.load(), 2) << "kind " << kind << " round " << round;
    }
  }
}

}  // namespace
}  // namespace zarn
