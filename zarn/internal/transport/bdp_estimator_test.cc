// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/transport/bdp_estimator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "zarn/internal/transport/controlbuf.h"

namespace zarn::internal::transport {
namespace {

using namespace std::chrono_literals;

constexpr std::array<uint8_t, 8> kOtherPing = {1, 2, 3, 4, 5, 6, 7, 8};

// An estimator on a hand-driven clock, recording every window update it asks for.
class BdpEstimatorTest : public ::testing::Test {
 protected:
  // One measurement: a DATA frame of `bytes` triggers the ping, the writer writes it, the
  // acknowledgement comes `rtt` later.
  void Measure(uint32_t bytes, Duration rtt) {
    ASSERT_TRUE(est_.add(bytes)) << "a new sample must start";
    est_.timesnap(bdpPingData);
    now_ += rtt;
    est_.calculate(bdpPingData);
  }

  TimePoint now_ = TimePoint(1h);
  std::vector<uint32_t> updates_;
  bdpEstimator est_{65535, [this](uint32_t n) { updates_.push_back(n); }, [this] { return now_; }};
};

TEST(BdpPingTest, IsTheMeasurementPayloadAndNoAck) {
  ping p = bdpPing();
  EXPECT_FALSE(p.ack);
  const uint8_t want[8] = {0x02, 0x04, 0x10, 0x10, 0x09, 0x0E, 0x07, 0x07};
  EXPECT_TRUE(std::equal(std::begin(want), std::end(want), std::begin(p.data)));
}

TEST_F(BdpEstimatorTest, OneSampleAtATimeCountingEveryByteUntilTheAck) {
  EXPECT_TRUE(est_.add(100));
  EXPECT_FALSE(est_.add(200));
  EXPECT_FALSE(est_.add(0));
  auto s = est_.snapshot();
  EXPECT_TRUE(s.isSent);
  EXPECT_EQ(s.sample, 300u);
  EXPECT_EQ(s.sampleCount, 1u);

  est_.timesnap(bdpPingData);
  now_ += 10ms;
  est_.calculate(bdpPingData);
  EXPECT_FALSE(est_.snapshot().isSent);
  EXPECT_TRUE(est_.add(5)) << "the first frame after the ack starts the next sample";
  EXPECT_EQ(est_.snapshot().sample, 5u);
  EXPECT_EQ(est_.snapshot().sampleCount, 2u);
}

TEST_F(BdpEstimatorTest, RttIsThePlainMeanOfTheFirstNineThenMovesNineTenths) {
  // Small samples, so that the estimate never grows and only the round trip matters.
  double mean = 0;
  for (int i = 1; i <= 9; i++) {
    Measure(1, std::chrono::seconds(i));
    mean += (i - mean) / i;
    EXPECT_DOUBLE_EQ(est_.snapshot().rtt, mean) << "ping " << i;
  }
  EXPECT_DOUBLE_EQ(mean, 5.0);
  Measure(1, 15s);  // tenth
  EXPECT_DOUBLE_EQ(est_.snapshot().rtt, 5.0 + (15.0 - 5.0) * 0.9);
  Measure(1, 1s);
  EXPECT_DOUBLE_EQ(est_.snapshot().rtt, 14.0 + (1.0 - 14.0) * 0.9);
}

TEST_F(BdpEstimatorTest, GrowsToTwiceASampleThatFillsTheWindowAtTheBestBandwidth) {
  Measure(50000, 1ms);
  EXPECT_EQ(est_.snapshot().bdp, 100000u);
  EXPECT_EQ(updates_, std::vector<uint32_t>{100000});
}

TEST_F(BdpEstimatorTest, GrowthNeedsTwoThirdsOfTheEstimate) {
  // 0.66 * 65535 = 43253.1: one byte short of it does not count.
  Measure(43253, 1ms);
  EXPECT_EQ(est_.snapshot().bdp, 65535u);
  EXPECT_TRUE(updates_.empty());
  Measure(43254, 1ms);
  EXPECT_EQ(est_.snapshot().bdp, 86508u);
  EXPECT_EQ(updates_, std::vector<uint32_t>{86508});
}

TEST_F(BdpEstimatorTest, NoGrowthBelowTheBestBandwidthSeen) {
  Measure(50000, 1ms);  // best so far: grows to 100000
  ASSERT_EQ(updates_.size(), 1u);
  // Enough bytes for the new estimate, but a much slower round trip.
  Measure(90000, 1s);
  EXPECT_EQ(est_.snapshot().bdp, 100000u);
  EXPECT_EQ(updates_.size(), 1u);
}

TEST_F(BdpEstimatorTest, StopsForGoodAtTheLimit) {
  Measure(10000000, 1ms);
  EXPECT_EQ(est_.snapshot().bdp, bdpLimit);
  EXPECT_EQ(updates_, std::vector<uint32_t>{bdpLimit});
  for (int i = 0; i < 3; i++) EXPECT_FALSE(est_.add(1 << 20));
  EXPECT_EQ(est_.snapshot().sampleCount, 1u);
}

TEST_F(BdpEstimatorTest, HugeSampleIsCutToTheLimitInsteadOfWrapping) {
  // Twice this wraps to 2000 in 32 bits.
  ASSERT_TRUE(est_.add(0x80000000u));
  ASSERT_FALSE(est_.add(1000));
  est_.timesnap(bdpPingData);
  now_ += 1ms;
  est_.calculate(bdpPingData);
  EXPECT_EQ(est_.snapshot().bdp, bdpLimit);
  EXPECT_EQ(updates_, std::vector<uint32_t>{bdpLimit});
}

TEST_F(BdpEstimatorTest, PingsThatAreNoMeasurementChangeNothing) {
  // An acknowledgement nobody asked for (the payload is fixed and known).
  est_.calculate(bdpPingData);
  auto s = est_.snapshot();
  EXPECT_EQ(s.sampleCount, 0u);
  EXPECT_EQ(s.rtt, 0.0);

  ASSERT_TRUE(est_.add(50000));
  // Acknowledged before it was written: cannot be ours.
  now_ += 1ms;
  est_.calculate(bdpPingData);
  EXPECT_TRUE(est_.snapshot().isSent);

  // Another ping written and acknowledged: not a measurement.
  est_.timesnap(kOtherPing);
  est_.calculate(kOtherPing);
  EXPECT_TRUE(est_.snapshot().isSent);

  // The genuine round trip still counts.
  est_.timesnap(bdpPingData);
  now_ += 2ms;
  est_.calculate(kOtherPing);
  EXPECT_TRUE(est_.snapshot().isSent);
  est_.calculate(bdpPingData);
  s = est_.snapshot();
  EXPECT_FALSE(s.isSent);
  EXPECT_DOUBLE_EQ(s.rtt, 0.002);
  EXPECT_EQ(updates_, std::vector<uint32_t>{100000});

  // A duplicate acknowledgement after the measurement ended.
  now_ += 1s;
  est_.calculate(bdpPingData);
  EXPECT_DOUBLE_EQ(est_.snapshot().rtt, 0.002);
}

TEST(BdpEstimatorLockTest, UpdateFlowControlRunsOutsideTheLockAfterTheStateChanged) {
  TimePoint now = TimePoint(1h);
  bdpEstimator* self = nullptr;
  uint32_t seen = 0;
  uint32_t seenBdp = 0;
  // Taking the estimator's lock from inside the callback would deadlock were it still held.
  bdpEstimator est(
      65535,
      [&](uint32_t n) {
        seen = n;
        seenBdp = self->snapshot().bdp;
      },
      [&] { return now; });
  self = &est;
  ASSERT_TRUE(est.add(50000));
  est.timesnap(bdpPingData);
  now += 1ms;
  est.calculate(bdpPingData);
  EXPECT_EQ(seen, 100000u);
  EXPECT_EQ(seenBdp, 100000u);
}

// The transport's shape: the reader task adds DATA and handles acknowledgements, the writer
// task time-stamps the pings it writes, and a third thread reads the state for introspection.
TEST(BdpEstimatorThreadsTest, ReaderWriterAndObserverRunAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<int> toWriter;  // pings queued for the writer
  std::deque<int> toReader;  // acknowledgements "from the peer"
  bool stop = false;
  std::vector<uint32_t> updates;
  bdpEstimator est(65535, [&](uint32_t n) { updates.push_back(n); });

  std::thread writer([&] {
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
      cv.wait(l, [&] { return stop || !toWriter.empty(); });
      if (toWriter.empty()) return;
      toWriter.pop_front();
      l.unlock();
      est.timesnap(bdpPingData);
      l.lock();
      toReader.push_back(1);
      cv.notify_all();
    }
  });
  std::atomic<bool> observing{true};
  std::thread observer([&] {
    for (int i = 0; i < 100000 && observing.load(); i++) (void)est.snapshot();
  });

  constexpr int kFrames = 20000;
  for (int i = 0; i < kFrames; i++) {
    if (est.add(16384)) {
      std::lock_guard<std::mutex> l(mu);
      toWriter.push_back(1);
      cv.notify_all();
    }
    bool ack = false;
    {
      std::lock_guard<std::mutex> l(mu);
      if (!toReader.empty()) {
        toReader.pop_front();
        ack = true;
      }
    }
    if (ack) est.calculate(bdpPingData);
  }
  {
    std::lock_guard<std::mutex> l(mu);
    stop = true;
    cv.notify_all();
  }
  writer.join();
  observing = false;
  observer.join();

  auto s = est.snapshot();
  EXPECT_GE(s.sampleCount, 1u);
  EXPECT_LE(s.bdp, bdpLimit);
  for (size_t i = 1; i < updates.size(); i++) EXPECT_GT(updates[i], updates[i - 1]);
}

}  // namespace
}  // namespace zarn::internal::transport
