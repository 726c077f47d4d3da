// SPDX-License-Identifier: Apache-2.0
#include "zarn/base/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "zarn/base/context.h"
#include "zarn/base/event.h"
#include "zarn/base/net.h"

namespace zarn {
namespace {

using namespace std::chrono_literals;

int ThreadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(LoopTest, TasksHandOffOnOneLoopAndAcrossThreads) {
  // Two tasks of one loop play ping-pong with Notifiers; a thread waits for the end.
  Notifier ping, pong;
  Event finished;
  constexpr int kRounds = 2000;
  std::atomic<int> pongs{0};
  EventLoop* loop = LoopGroup::Default().Next();
  ASSERT_TRUE(loop->Go([&] {
    ASSERT_TRUE(InTask());
    ASSERT_TRUE(Go([&] {  // started from a task: same loop
      EXPECT_EQ(EventLoop::Current(), loop);
      for (int i = 0; i < kRounds; ++i) {
        ASSERT_TRUE(ping.Wait(Clock::now() + 10s));
        pongs++;
        pong.Notify();
      }
    }));
    for (int i = 0; i < kRounds; ++i) {
      ping.Notify();
      ASSERT_TRUE(pong.Wait(Clock::now() + 10s));
    }
    finished.Fire();
  }));
  ASSERT_TRUE(finished.Wait(Clock::now() + 30s));
  EXPECT_EQ(pongs.load(), kRounds);
  EXPECT_FALSE(InTask());
}

TEST(LoopTest, WaitsOnTasksHonourDeadlinesAndContexts) {
  Event done;
  std::atomic<int> which{-2};
  std::atomic<bool> sleptLongEnough{false};
  auto [ctx, cancel] = WithCancel(Background());
  ASSERT_TRUE(Go([&, ctx = ctx] {
    Notifier never;
    // Timed out: -1.
    auto t0 = Clock::now();
    EXPECT_EQ(WaitAny({&never}, Clock::now() + 20ms), -1);
    EXPECT_GE(Clock::now() - t0, 20ms);
    SleepFor(10ms);
    sleptLongEnough = Clock::now() - t0 >= 30ms;
    // Cancelled from a plain thread while parked.
    which = WaitAny({&never, &ctx->Done()}, Clock::now() + 30s);
    done.Fire();
  }));
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  ASSERT_TRUE(done.Wait(Clock::now() + 30s));
  t.join();
  EXPECT_EQ(which.load(), 1);
  EXPECT_TRUE(sleptLongEnough.load());
}

TEST(LoopTest, ManySleepingTasksAddNoThreads) {
  LoopGroup::Default();
  SleepFor(1ms);  // the timer thread and the loops exist
  const int before = ThreadCount();
  constexpr int kTasks = 3000;
  std::atomic<int> woke{0};
  Event release, all;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(Go([&] {
      release.Wait();
      if (++woke == kTasks) all.Fire();
    }));
  }
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_GE(LiveTasks(), static_cast<size_t>(kTasks));
  release.Fire();
  ASSERT_TRUE(all.Wait(Clock::now() + 30s));
}

TEST(LoopTest, TaskBoundRefusesNewTasks) {
  const size_t old = MaxTasks();
  Event release;
  std::atomic<int> ran{0};
  SetMaxTasks(LiveTasks() + 2);
  EXPECT_TRUE(TryGo([&] {
    release.Wait();
    ran++;
  }));
  EXPECT_TRUE(TryGo([&] {
    release.Wait();
    ran++;
  }));
  EXPECT_FALSE(TryGo([&] { ran += 100; }));
  EXPECT_TRUE(Go([&] {
    release.Wait();
    ran++;
  }));  // the framework's own work is not refused
  SetMaxTasks(old);
  release.Fire();
  for (int i = 0; i < 3000 && ran.load() != 3; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.load(), 3);
}

// A connected loopback pair: the accepted end and the dialled end.
std::pair<ConnPtr, ConnPtr> Pair() {
  auto [lis, err] = ListenTCP("127.0.0.1:0");
  EXPECT_FALSE(err) << err.Text();
  ConnPtr accepted;
  std::thread t([&, l = lis.get()] { accepted = l->Accept().first; });
  auto [c, derr] = DialTCP(Background(), lis->ListenAddr().address);
  EXPECT_FALSE(derr) << derr.Text();
  t.join();
  return {accepted, c};
}

TEST(LoopTest, SocketsOnTasks) {
  auto [a, b] = Pair();
  ASSERT_TRUE(a && b);
  Event got, timedOut, closed;
  std::string data;
  Error deadlineErr, closeErr;
  ASSERT_TRUE(Go([&, a = a] {
    char buf[16];
    // Parks until the thread below writes.
    auto [n, err] = a->Read(buf, sizeof buf);
    data.assign(buf, n);
    got.Fire();
    a->SetReadDeadline(Clock::now() + 20ms);
    deadlineErr = a->Read(buf, sizeof buf).second;
    timedOut.Fire();
    a->SetReadDeadline(std::nullopt);
    closeErr = a->Read(buf, sizeof buf).second;  // woken by Close on another thread
    closed.Fire();
  }));
  ASSERT_FALSE(b->Write("hello", 5).second);
  ASSERT_TRUE(got.Wait(Clock::now() + 10s));
  EXPECT_EQ(data, "hello");
  ASSERT_TRUE(timedOut.Wait(Clock::now() + 10s));
  EXPECT_EQ(deadlineErr, ErrDeadline());
  a->Close();
  ASSERT_TRUE(closed.Wait(Clock::now() + 10s));
  EXPECT_EQ(closeErr, ErrClosed());
}

TEST(LoopTest, LargeTransferBetweenTasksOfDifferentLoops) {
  if (LoopGroup::Default().Size() < 2) GTEST_SKIP() << "one loop only";
  auto [a, b] = Pair();
  ASSERT_TRUE(a && b);
  constexpr size_t kTotal = 8 << 20;
  Event readDone, writeDone;
  size_t received = 0;
  bool intact = true;
  LoopGroup& g = LoopGroup::Default();
  EventLoop* l1 = g.At(0);
  EventLoop* l2 = g.At(1);
  ASSERT_TRUE(l1->Go([&, b = b] {
    std::string chunk(64 << 10, '\0');
    for (size_t off = 0; off < kTotal; off += chunk.size()) {
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((off + i) % 251);
      if (b->Write(chunk.data(), chunk.size()).second) break;
    }
    writeDone.Fire();
  }));
  ASSERT_TRUE(l2->Go([&, a = a] {
    std::vector<char> buf(100000);
    while (received < kTotal) {
      auto [n, err] = a->Read(buf.data(), buf.size());
      if (err) break;
      for (size_t i = 0; i < n; ++i) {
        if (buf[i] != static_cast<char>((received + i) % 251)) intact = false;
      }
      received += n;
    }
    readDone.Fire();
  }));
  ASSERT_TRUE(writeDone.Wait(Clock::now() + 60s));
  ASSERT_TRUE(readDone.Wait(Clock::now() + 60s));
  EXPECT_EQ(received, kTotal);
  EXPECT_TRUE(intact);
}

TEST(LoopTest, TasksMoveBetweenLoops) {
  // Tasks hop between the loops of a group while a thread keeps waking them, so wake-ups land
  // while a task is on its way; after each move the task must run on the loop it asked for, its
  // own stack intact, with timers and wake-ups working there, and be counted on one loop only.
  LoopGroup g(3);
  constexpr int kTasks = 6, kRounds = 300;
  std::vector<std::unique_ptr<Notifier>> pokes;
  for (int t = 0; t < kTasks; ++t) pokes.push_back(std::make_unique<Notifier>());
  std::atomic<int> faults{0}, finished{0};
  Event allDone;
  for (int t = 0; t < kTasks; ++t) {
    ASSERT_TRUE(g.At(t % 3)->Go([&, t] {
      int64_t local = t * 1000;
      for (int r = 0; r < kRounds; ++r) {
        EventLoop* to = g.At((t + r) % 3);
        fiber::MoveTo(to);
        if (EventLoop::Current() != to) ++faults;
        ++local;
        if (r % 3 == 0) {
          SleepFor(20us);  // a timer of the new loop
        } else if (r % 3 == 1) {
          if (!pokes[static_cast<size_t>(t)]->Wait(Clock::now() + 20s)) ++faults;
        }
        if (EventLoop::Current() != to) ++faults;
      }
      if (local != t * 1000 + kRounds) ++faults;
      if (++finished == kTasks) allDone.Fire();
    }));
  }
  std::thread poker([&] {
    for (int i = 0; i < 2000000 && finished.load() < kTasks; ++i) {
      for (auto& p : pokes) p->Notify();
      std::this_thread::yield();
    }
  });
  ASSERT_TRUE(allDone.Wait(Clock::now() + 60s));
  poker.join();
  EXPECT_EQ(faults.load(), 0);
  // A finished task leaves no count behind on the loop it started on or any it passed.
  for (int i = 0; i < 200; ++i) {
    if (g.At(0)->Tasks() + g.At(1)->Tasks() + g.At(2)->Tasks() == 0) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(g.At(0)->Tasks() + g.At(1)->Tasks() + g.At(2)->Tasks(), 0u);
}

TEST(LoopTest, OwnedGroupJoinsItsThreads) {
  int during;
  {
    LoopGroup g(2);
    Event ran;
    ASSERT_TRUE(g.Next()->Go([&] { ran.Fire(); }));
    ASSERT_TRUE(ran.Wait(Clock::now() + 10s));
    during = ThreadCount();
  }
  EXPECT_EQ(ThreadCount(), during - 2);
}

}  // namespace
}  // namespace zarn
