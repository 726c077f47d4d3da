// SPDX-License-Identifier: Apache-2.0
#include "zarn/handler_gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace zarn {
namespace {

// Starts nothing by itself: the test runs the started tasks when it wants them to end.
struct ManualStarter {
  std::vector<std::function<void()>> started;
  bool refuse = false;
  handlerGate::Starter fn() {
    return [this](std::function<void()> f) {
      if (refuse) return false;
      started.push_back(std::move(f));
      return true;
    };
  }
};

TEST(HandlerGateTest, PastTheRunningBoundStreamsWaitInOrderThenAreRefused) {
  ManualStarter s;
  handlerGate g(2, 2, s.fn());
  std::vector<int> ran, refused;
  auto admit = [&](int i) {
    return g.admit([&ran, i] { ran.push_back(i); }, [&refused, i] { refused.push_back(i); });
  };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(admit(i)) << i;
  EXPECT_FALSE(admit(4));  // two running, two waiting: no room
  EXPECT_EQ(s.started.size(), 2u);
  EXPECT_EQ(g.running(), 2u);
  EXPECT_EQ(g.queued(), 2u);

  // The end of a handler starts the stream that waited longest.
  s.started[0]();
  ASSERT_EQ(s.started.size(), 3u);
  EXPECT_EQ(g.queued(), 1u);
  EXPECT_EQ(g.running(), 2u);
  s.started[2]();
  s.started[1]();
  ASSERT_EQ(s.started.size(), 4u);
  s.started[3]();
  EXPECT_EQ(ran, (std::vector<int>{0, 2, 1, 3}));
  EXPECT_TRUE(refused.empty());
  EXPECT_EQ(g.running(), 0u);
  EXPECT_EQ(g.queued(), 0u);
}

TEST(HandlerGateTest, AWaitingStreamWhoseTaskCannotStartIsRefusedAndFreesItsSlot) {
  ManualStarter s;
  handlerGate g(1, 4, s.fn());
  int refused = 0;
  ASSERT_TRUE(g.admit([] {}, [] {}));
  ASSERT_TRUE(g.admit([] {}, [&] { ++refused; }));
  s.refuse = true;
  s.started[0]();
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(g.running(), 0u);
  // A task that cannot start at once is reported to the caller, which refuses the stream.
  EXPECT_FALSE(g.admit([] {}, [] { FAIL(); }));
  EXPECT_EQ(g.running(), 0u);
}

TEST(HandlerGateTest, NoBoundNeverQueues) {
  ManualStarter s;
  handlerGate g(0, 0, s.fn());
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(g.admit([] {}, [] {}));
  EXPECT_EQ(s.started.size(), 100u);
  EXPECT_EQ(g.queued(), 0u);
}

}  // namespace
}  // namespace zarn
