// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/transport/flowcontrol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <semaphore>
#include <thread>
#include <vector>

namespace zarn::internal::transport {
namespace {

using namespace std::chrono_literals;

// Generous bound for a blocked call that must come back; a hang fails instead of stalling ctest.
constexpr auto kBound = 30s;

// ---- writeQuota ----

TEST(WriteQuotaTest, MessageLargerThanQuotaIsTakenWholeThenQuotaMustTurnPositive) {
  Event done;
  writeQuota wq(defaultWriteQuota, &done);
  // Any quota left lets the whole message through; the quota is now 65536 - 100000 < 0.
  EXPECT_FALSE(wq.get(100000));

  // From here a get can only succeed once the quota is above 0. With `done` fired, a get that
  // would wait fails instead, which makes "would wait" observable without a second thread.
  done.Fire();
  EXPECT_EQ(wq.get(1), errStreamDone());
  wq.realReplenish(100000 - defaultWriteQuota);  // back to exactly 0: still not above 0
  EXPECT_EQ(wq.get(1), errStreamDone());
  wq.replenish(1);  // the bound action reaches realReplenish
  EXPECT_FALSE(wq.get(1)) << "quota above 0 succeeds even on a finished stream";
  EXPECT_EQ(errStreamDone().Text(), "the stream is done");
}

TEST(WriteQuotaTest, WaitingGetResumesWhenTheWriterGivesQuotaBack) {
  Event done;
  writeQuota wq(10, &done);
  ASSERT_FALSE(wq.get(30));  // quota -20
  auto got = std::async(std::launch::async, [&] { return wq.get(5); });
  wq.realReplenish(20);  // to 0: no wake-up is due, the getter keeps waiting
  wq.realReplenish(1);   // to 1: wakes it
  ASSERT_EQ(got.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(got.get());
}

TEST(WriteQuotaTest, WaitingGetFailsWhenTheStreamFinishes) {
  Event done;
  writeQuota wq(1, &done);
  ASSERT_FALSE(wq.get(1));  // quota 0
  auto got = std::async(std::launch::async, [&] { return wq.get(1); });
  done.Fire();
  ASSERT_EQ(got.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(got.get(), errStreamDone());
}

// Many streams wait on one connection's budget; what comes back lets in whoever finds it first,
// one message at a time, and a finished stream stops waiting.
TEST(ConnSendBudgetTest, SharedByManyWaitersEachTakingWholeMessages) {
  connSendBudget b(100);
  Event never;
  ASSERT_FALSE(b.get(250, &never));  // -150: taken whole
  std::vector<std::future<Error>> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { return b.get(100, &never); }));
  }
  Event finished;
  auto gone = std::async(std::launch::async, [&] { return b.get(1, &finished); });
  finished.Fire();
  ASSERT_EQ(gone.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(gone.get(), errStreamDone());
  for (int round = 0; round < 8; ++round) {
    b.put(round == 0 ? 151 : 100);  // back to 1: one waiter gets in and drives it to -99
    auto ready = [&] {
      int n = 0;
      for (auto& w : waiting) n += w.valid() && w.wait_for(0s) == std::future_status::ready;
      return n;
    };
    for (int spin = 0; spin < 10000 && ready() < round + 1; ++spin)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ready(), round + 1);
  }
  for (auto& w : waiting) EXPECT_FALSE(w.get());
  EXPECT_EQ(b.left(), -99);
}

// A producer that takes quota per message and a writer that gives it back per message, as the
// stream's task and the writer loop do: no wake-up may be lost on the way.
TEST(WriteQuotaTest, ProducerAndWriterHandOffWithoutLosingWakeUps) {
  constexpr int kMessages = 2000;
  constexpr int32_t kSize = 7;
  Event done;
  writeQuota wq(3 * kSize, &done);
  std::counting_semaphore<kMessages> queued(0);
  std::thread writer([&] {
    for (int i = 0; i < kMessages; i++) {
      queued.acquire();
      wq.replenish(kSize);
    }
  });
  int ok = 0;
  for (int i = 0; i < kMessages; i++) {
    if (!wq.get(kSize)) ok++;
    queued.release();
  }
  writer.join();
  EXPECT_EQ(ok, kMessages);
  // Everything was given back, so the full quota is there again: three messages without waiting.
  done.Fire();
  for (int i = 0; i < 3; i++) EXPECT_FALSE(wq.get(kSize)) << i;
  EXPECT_EQ(wq.get(kSize), errStreamDone());
}

// ---- inFlow ----

TEST(InFlowTest, NewLimitReturnsTheChangeWrappingWhenTheWindowShrinks) {
  inFlow f(defaultWindowSize);
  EXPECT_EQ(f.newLimit(100000), 100000u - 65535u);
  EXPECT_EQ(f.newLimit(65535), static_cast<uint32_t>(65535u - 100000u));
  EXPECT_EQ(f.newLimit(65535), 0u);
}

TEST(InFlowTest, OnReadAnnouncesOnceAQuarterOfTheWindowWasRead) {
  inFlow f(65535);
  EXPECT_EQ(f.onRead(100), 0u) << "nothing pending: nothing changes";
  ASSERT_FALSE(f.onData(65535));
  EXPECT_EQ(f.onRead(16382), 0u);
  EXPECT_EQ(f.onRead(1), 16383u);  // 65535 / 4
  EXPECT_EQ(f.onRead(16382), 0u) << "counting starts again from 0";
  EXPECT_EQ(f.onRead(2), 16384u);
}

TEST(InFlowTest, OnDataCountsUnannouncedReadsAgainstTheWindow) {
  inFlow f(65535);
  ASSERT_FALSE(f.onData(65535));
  Error err = f.onData(1);
  EXPECT_EQ(err.Text(), "received 65536-bytes data exceeding the limit 65535 bytes");
  // The excess stays counted.
  EXPECT_EQ(f.onData(0).Text(), "received 65536-bytes data exceeding the limit 65535 bytes");

  inFlow g(65535);
  ASSERT_FALSE(g.onData(65535));
  // Read but below a quarter of the window: not announced, so the sender may not reuse it.
  ASSERT_EQ(g.onRead(10000), 0u);
  EXPECT_EQ(g.onData(10000).Text(), "received 75535-bytes data exceeding the limit 65535 bytes");
}

TEST(InFlowTest, LargeReadGrantsTheWholeReadWhichIsUsedUpBeforeCounting) {
  inFlow f(65535);
  EXPECT_EQ(f.maybeAdjust(1048576), 1048576u);
  // The peer may now send the window plus the grant, and not a byte more.
  ASSERT_FALSE(f.onData(1048576));
  ASSERT_FALSE(f.onData(65535));
  EXPECT_TRUE(f.onData(1));

  inFlow g(65535);
  ASSERT_EQ(g.maybeAdjust(1048576), 1048576u);
  ASSERT_FALSE(g.onData(1048576 + 65535));
  EXPECT_EQ(g.onRead(1048576), 0u) << "the grant was announced already";
  EXPECT_EQ(g.onRead(16382), 0u);
  EXPECT_EQ(g.onRead(1), 16383u);
}

TEST(InFlowTest, MaybeAdjustTable) {
  struct Case {
    const char* name;
    uint32_t limit;
    uint32_t received;  // onData before the read
    uint32_t read;
    uint32_t want;
  };
  const Case cases[] = {
      {"small read fits the window", 65535, 0, 1000, 0},
      {"read of exactly the window", 65535, 0, 65535, 0},
      {"one byte more than the window", 65535, 0, 65536, 65536},
      {"received part: rest fits what is left", 65535, 60000, 65535, 0},
      {"received part: rest exceeds what is left", 65535, 60000, 65536, 65536},
      {"read above 2^31-1 is cut, then capped", 65535, 0, 0xFFFFFFFFu, maxWindowSize - 65535},
      {"exactly 2^31-1 in total is allowed", 0, 0, maxWindowSize, maxWindowSize},
      {"grant keeps the window within 2^31-1", maxWindowSize - 10, 0, maxWindowSize, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inFlow f(c.limit);
    if (c.received) {
      ASSERT_FALSE(f.onData(c.received));
    }
    EXPECT_EQ(f.maybeAdjust(c.read), c.want);
  }
}

TEST(InFlowTest, ConcurrentReaderAndApplicationKeepTheCountsConsistent) {
  constexpr int kFrames = 4000;
  constexpr uint32_t kFrame = 100;
  inFlow f(defaultWindowSize);
  // The reader hands each frame over and waits until it is read, as a sender bound by the
  // window would; the two threads still touch the record at the same time.
  std::binary_semaphore received(0), consumed(0);
  uint64_t announced = 0;
  std::thread app([&] {
    for (int i = 0; i < kFrames; i++) {
      received.acquire();
      f.maybeAdjust(kFrame);
      announced += f.onRead(kFrame);
      consumed.release();
    }
  });
  int failures = 0;
  for (int i = 0; i < kFrames; i++) {
    if (f.onData(kFrame)) failures++;
    received.release();
    consumed.acquire();
  }
  app.join();
  EXPECT_EQ(failures, 0);
  // Every read byte is announced in quarter-window steps; what is left is below a quarter.
  uint64_t total = uint64_t{kFrames} * kFrame;
  EXPECT_LE(announced, total);
  EXPECT_LT(total - announced, defaultWindowSize / 4);
}

// ---- trInFlow ----

TEST(TrInFlowTest, OnDataAnnouncesAtAQuarterAndTracksTheEffectiveWindow) {
  trInFlow f(65535);
  EXPECT_EQ(f.getSize(), 65535u);
  EXPECT_EQ(f.onData(16382), 0u);
  EXPECT_EQ(f.getSize(), 65535u - 16382u);
  EXPECT_EQ(f.onData(1), 16383u);
  EXPECT_EQ(f.getSize(), 65535u);
  EXPECT_EQ(f.onData(5), 0u);
  EXPECT_EQ(f.reset(), 5u);
  EXPECT_EQ(f.getSize(), 65535u);
  EXPECT_EQ(f.reset(), 0u);
}

TEST(TrInFlowTest, NewLimitReturnsTheChangeAndRefreshesTheWindow) {
  trInFlow f(65535);
  ASSERT_EQ(f.onData(1000), 0u);
  EXPECT_EQ(f.newLimit(1 << 20), (1u << 20) - 65535u);
  EXPECT_EQ(f.getSize(), (1u << 20) - 1000u);
  EXPECT_EQ(f.newLimit(65535), static_cast<uint32_t>(65535u - (1u << 20)));
  EXPECT_EQ(f.getSize(), 65535u - 1000u);
}

}  // namespace
}  // namespace zarn::internal::transport
