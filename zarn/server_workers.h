// SPDX-License-Identifier: Apache-2.0
// workerPool: the elastic pool of threads that run a server's stream tasks.
//
// Handlers block (they read requests, wait on their own calls), so the pool is never fixed in
// size: a task goes to an idle worker when there is one, else to a new thread. A worker that
// finishes a task takes the next queued one before it sleeps, and one that stays idle for
// `idleTimeout` retires. Only when no worker is idle and no thread can be made does Submit fail;
// the caller then refuses the work.
//
// Ownership: workers hold the pool's shared state, so destroying the pool while tasks run is
// safe; idle workers then retire at their timeout. Workers are detached and never joined.
//
// Thread safety: every operation may be called from any thread.
#ifndef ZARN_SERVER_WORKERS_H_
#define ZARN_SERVER_WORKERS_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "zarn/base/wait.h"

namespace zarn {

class workerPool {
 public:
  // `maxWorkers` 0 means no limit but the system's; tests set one to see refusals.
  explicit workerPool(Duration idleTimeout = std::chrono::seconds(30), size_t maxWorkers = 0);
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;

  // Runs fn on a worker. False (and fn dropped, not run) when no worker is idle and no new one
  // could be started.
  bool Submit(std::function<void()> fn);

  // Figures, for tests.
  size_t Workers() const;
  size_t Idle() const;

 private:
  struct state {
    explicit state(Duration t, size_t max) : idleTimeout(t), maxWorkers(max) {}
    const Duration idleTimeout;
    const size_t maxWorkers;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;  // guarded by mu; never longer than idle
    size_t idle = 0;                          // guarded by mu; workers waiting for a task
    size_t workers = 0;                       // guarded by mu; live worker threads
  };
  static void work(std::shared_ptr<state> st, std::function<void()> fn);

  const std::shared_ptr<state> st_;
};

}  // namespace zarn

#endif  // ZARN_SERVER_WORKERS_H_
