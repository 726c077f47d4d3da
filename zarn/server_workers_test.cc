// SPDX-License-Identifier: Apache-2.0
#include "zarn/server_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "zarn/internal/zarnsync/event.h"

namespace zarn {
namespace {

constexpr auto kBound = std::chrono::seconds(20);

// What the tasks of a test share; tasks hold it, so it outlives a test that returns first.
struct shared {
  Event release;
  std::atomic<int> started{0};
  Event allStarted;
};

TEST(WorkerPoolTest, BlockingTasksGetThreadsOfTheirOwn) {
  workerPool pool;
  constexpr int kTasks = 64;
  auto sh = std::make_shared<shared>();
  for (int i = 0; i < kTasks; i++) {
    ASSERT_TRUE(pool.Submit([sh] {
      if (sh->started.fetch_add(1) + 1 == kTasks) sh->allStarted.Fire();
      sh->release.Wait(Clock::now() + kBound);
    }));
  }
  // Every task runs at once although each blocks: the pool grew instead of queueing.
  ASSERT_TRUE(sh->allStarted.Wait(Clock::now() + kBound));
  EXPECT_EQ(pool.Workers(), static_cast<size_t>(kTasks));
  sh->release.Fire();
}

TEST(WorkerPoolTest, IdleWorkersAreReused) {
  workerPool pool;
  for (int round = 0; round < 50; round++) {
    auto done = std::make_shared<Event>();
    ASSERT_TRUE(pool.Submit([done] { done->Fire(); }));
    ASSERT_TRUE(done->Wait(Clock::now() + kBound));
  }
  // One task at a time is served by the idle workers; a new one starts only when the previous
  // worker is still between its task and its idle wait as the next task comes, which is rare.
  EXPECT_LT(pool.Workers(), 10u);
}

TEST(WorkerPoolTest, RefusesWhenNoWorkerCanBeHad) {
  workerPool pool(std::chrono::seconds(30), 2);
  auto sh = std::make_shared<shared>();
  ASSERT_TRUE(pool.Submit([sh] { sh->release.Wait(Clock::now() + kBound); }));
  ASSERT_TRUE(pool.Submit([sh] { sh->release.Wait(Clock::now() + kBound); }));
  // A refused task is dropped at once: nothing keeps what it captured.
  auto token = std::make_shared<int>(0);
  EXPECT_FALSE(pool.Submit([token] {}));
  EXPECT_EQ(token.use_count(), 1);
  sh->release.Fire();
}

}  // namespace
}  // namespace zarn
