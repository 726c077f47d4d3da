// SPDX-License-Identifier: Apache-2.0
#include "zarn/server_workers.h"

#include <system_error>
#include <thread>

namespace zarn {

workerPool::workerPool(Duration idleTimeout, size_t maxWorkers)
    : st_(std::make_shared<state>(idleTimeout, maxWorkers)) {}

bool workerPool::Submit(std::function<void()> fn) {
  std::unique_lock<std::mutex> l(st_->mu);
  // Each idle worker takes at most one queued task, so only idle workers not yet spoken for
  // count.
  if (st_->idle > st_->queue.size()) {
    st_->queue.push_back(std::move(fn));
    st_->cv.notify_one();
    return true;
  }
  if (st_->maxWorkers != 0 && st_->workers >= st_->maxWorkers) return false;
  st_->workers++;
  l.unlock();
  try {
    std::thread(&workerPool::work, st_, std::move(fn)).detach();
  } catch (const std::system_error&) {
    l.lock();
    st_->workers--;
    return false;
  }
  return true;
}

void workerPool::work(std::shared_ptr<state> st, std::function<void()> fn) {
  for (;;) {
    fn();
    // The task's captures go before the worker sleeps, not when the next task replaces them.
    fn = nullptr;
    std::unique_lock<std::mutex> l(st->mu);
    if (st->queue.empty()) {
      st->idle++;
      bool got = st->cv.wait_for(l, st->idleTimeout, [&st] { return !st->queue.empty(); });
      st->idle--;
      if (!got) {
        st->workers--;
        return;
      }
    }
    fn = std::move(st->queue.front());
    st->queue.pop_front();
  }
}

size_t workerPool::Workers() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->workers;
}

size_t workerPool::Idle() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->idle;
}

}  // namespace zarn
