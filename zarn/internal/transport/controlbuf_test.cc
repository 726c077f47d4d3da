// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/transport/controlbuf.h"

#include <gtest/gtest.h>

#include <thread>

#include "zarn/internal/transport/connection_error.h"

namespace zarn::internal::transport {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<cbItem> Ping() { return std::make_unique<ping>(); }

class ControlBufferTest : public ::testing::Test {
 protected:
  ControlBufferTest() {
    auto [c, cancel] = WithCancel(Background());
    ctx_ = c;
    cancel_ = cancel;
    cb_ = std::make_unique<controlBuffer>(ctx_);
  }
  ~ControlBufferTest() override { cancel_(); }

  // Whether throttle() returns within a short bound (a thread, since it blocks).
  bool ThrottleReturns() {
    Event done;
    std::thread t([&] {
      cb_->throttle();
      done.Fire();
    });
    bool ok = done.Wait(Clock::now() + 200ms);
    if (!ok) cancel_();  // release the thread
    t.join();
    return ok;
  }

  void Take(int n) {
    for (int i = 0; i < n; ++i) {
      auto [it, err] = cb_->get(false);
      ASSERT_TRUE(it);
      ASSERT_FALSE(err);
    }
  }

  ContextPtr ctx_;
  CancelFunc cancel_;
  std::unique_ptr<controlBuffer> cb_;
};

TEST_F(ControlBufferTest, FiftyAnswersBlockTheReaderUntilOneIsTaken) {
  for (int i = 0; i < 49; ++i) ASSERT_FALSE(cb_->put(Ping()));
  EXPECT_TRUE(ThrottleReturns());
  ASSERT_FALSE(cb_->put(Ping()));  // the 50th
  // Taking an item while the count is exactly 50 releases the reader.
  Event released;
  std::thread reader([&] {
    cb_->throttle();
    released.Fire();
  });
  EXPECT_FALSE(released.Wait(Clock::now() + 20ms));
  Take(1);
  EXPECT_TRUE(released.Wait(Clock::now() + 10s));
  reader.join();
  ASSERT_FALSE(cb_->put(Ping()));  // back to 50: blocked again
  EXPECT_FALSE(ThrottleReturns());
}

TEST_F(ControlBufferTest, FiftyOneStaysClosedUntilCountComesDownTo49) {
  for (int i = 0; i < 51; ++i) ASSERT_FALSE(cb_->put(Ping()));
  Take(1);  // 51 -> 50: the signal is closed only when taken at exactly 50
  EXPECT_FALSE(ThrottleReturns());
}

TEST_F(ControlBufferTest, NonAnsweringItemsNeverCount) {
  for (int i = 0; i < 60; ++i) {
    auto c = std::make_unique<cleanupStream>();
    c->rst = false;
    ASSERT_FALSE(cb_->put(std::move(c)));
    auto h = std::make_unique<headerFrame>();
    ASSERT_FALSE(cb_->put(std::move(h)));
  }
  EXPECT_TRUE(ThrottleReturns());
}

// A peer that reads nothing must not grow the queue by sending frames that need no answer.
TEST_F(ControlBufferTest, PeerWindowUpdatesHoldTheReader) {
  for (int i = 0; i < maxQueuedTransportResponseFrames - 1; ++i) {
    ASSERT_FALSE(cb_->put(std::make_unique<incomingWindowUpdate>()));
  }
  EXPECT_TRUE(ThrottleReturns());
  ASSERT_FALSE(cb_->put(std::make_unique<incomingWindowUpdate>()));
  EXPECT_FALSE(ThrottleReturns());
}

TEST_F(ControlBufferTest, PeerResetsHoldTheReader) {
  for (int i = 0; i < maxQueuedTransportResponseFrames; ++i) {
    auto c = std::make_unique<cleanupStream>();
    c->byPeer = true;
    ASSERT_FALSE(cb_->put(std::move(c)));
  }
  EXPECT_FALSE(ThrottleReturns());
}

TEST_F(ControlBufferTest, RefusedCheckQueuesNothing) {
  std::unique_ptr<cbItem> it = Ping();
  auto [queued, err] = cb_->executeAndPut([](cbItem*) { return false; }, it);
  EXPECT_FALSE(queued);
  EXPECT_FALSE(err);
  EXPECT_TRUE(it);  // still the caller's
  auto [got, gerr] = cb_->get(false);
  EXPECT_FALSE(got);
  EXPECT_FALSE(gerr);
}

TEST_F(ControlBufferTest, FinishOrphansQueuedHeadersOnceAndRefusesLater) {
  int orphaned = 0;
  for (int i = 0; i < 2; ++i) {
    auto h = std::make_unique<headerFrame>();
    h->onOrphaned = [&](const Error& err) {
      EXPECT_TRUE(IsErrConnClosing(err));
      orphaned++;
    };
    ASSERT_FALSE(cb_->put(std::move(h)));
  }
  ASSERT_FALSE(cb_->put(std::make_unique<headerFrame>()));  // no onOrphaned: dropped
  ASSERT_FALSE(cb_->put(Ping()));
  cb_->finish();
  cb_->finish();
  EXPECT_EQ(orphaned, 2);
  EXPECT_TRUE(IsErrConnClosing(cb_->put(Ping())));
  auto [it, err] = cb_->get(true);
  EXPECT_FALSE(it);
  EXPECT_TRUE(IsErrConnClosing(err));
}

// The writer takes a run of items under one lock; what it took but was not handed yet is still
// dropped (its headers orphaned) once the buffer ends, and answering items are never taken
// early, so the reader's throttle counts what really waits.
TEST_F(ControlBufferTest, ItemsTakenTogetherAreOrphanedAtTheEndAndAnswersStayCounted) {
  int orphaned = 0;
  auto header = [&orphaned] {
    auto h = std::make_unique<headerFrame>();
    h->onOrphaned = [&orphaned](const Error& err) {
      EXPECT_TRUE(IsErrConnClosing(err));
      orphaned++;
    };
    return h;
  };
  ASSERT_FALSE(cb_->put(header()));
  ASSERT_FALSE(cb_->put(header()));
  for (int i = 0; i < maxQueuedTransportResponseFrames; ++i) ASSERT_FALSE(cb_->put(Ping()));
  ASSERT_FALSE(cb_->put(header()));
  Event released;
  std::thread reader([&] {
    cb_->throttle();
    released.Fire();
  });
  Take(1);  // the first header; the second comes along, the answers stay
  Take(1);  // the second header, already taken
  EXPECT_FALSE(released.Wait(Clock::now() + 20ms));
  Take(1);  // the first answer: 50 -> 49
  EXPECT_TRUE(released.Wait(Clock::now() + 10s));
  reader.join();
  Take(maxQueuedTransportResponseFrames);  // the other answers, then the last header
  EXPECT_FALSE(cb_->get(false).first);
  EXPECT_EQ(orphaned, 0);

  // Taken but not handed out when the buffer ends: orphaned once, by the next get.
  ASSERT_FALSE(cb_->put(header()));
  ASSERT_FALSE(cb_->put(header()));
  Take(1);
  cb_->finish();
  EXPECT_EQ(orphaned, 0);
  auto [none, err] = cb_->get(false);
  EXPECT_FALSE(none);
  EXPECT_TRUE(IsErrConnClosing(err));
  EXPECT_EQ(orphaned, 1);
  cb_->dropTaken();
  EXPECT_EQ(orphaned, 1);
}

TEST_F(ControlBufferTest, BlockingGetWaitsForItemOrTransportEnd) {
  std::thread producer([&] { cb_->put(Ping()); });
  auto [it, err] = cb_->get(true);
  producer.join();
  EXPECT_TRUE(it);
  EXPECT_FALSE(err);

  std::thread ender([&] { cancel_(); });
  auto [none, cerr] = cb_->get(true);
  ender.join();
  EXPECT_FALSE(none);
  EXPECT_TRUE(IsErrConnClosing(cerr));
  EXPECT_TRUE(IsErrConnClosing(cb_->put(Ping())));  // left finished
}

}  // namespace
}  // namespace zarn::internal::transport
