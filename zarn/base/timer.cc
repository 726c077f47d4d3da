// SPDX-License-Identifier: Apache-2.0
#include "zarn/base/timer.h"

#include <condition_variable>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace zarn {

struct Timer::State {
  TimerService::Impl* svc;
  std::function<void()> fn;
  // Guarded by the service mutex.
  TimePoint due;
  uint64_t generation = 0;  // bumped on Stop/Reset so stale heap entries are skipped
  bool pending = false;     // scheduled and not yet fired or stopped
};

struct TimerService::Impl {
  struct Entry {
    TimePoint due;
    uint64_t generation;
    std::shared_ptr<Timer::State> state;
    bool operator>(const Entry& o) const { return due > o.due; }
  };

  std::mutex mu;
  std::condition_variable cv;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;  // guarded by mu

  void Schedule(const std::shared_ptr<Timer::State>& s, TimePoint due) {
    bool wake;
    {
      std::lock_guard<std::mutex> l(mu);
      s->due = due;
      s->generation++;
      s->pending = true;
      wake = heap.empty() || due < heap.top().due;
      heap.push(Entry{due, s->generation, s});
    }
    if (wake) cv.notify_one();
  }

  void Run() {
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
      if (heap.empty()) {
        cv.wait(l);
        continue;
      }
      TimePoint now = Clock::now();
      const Entry& top = heap.top();
      if (top.due > now) {
        // A copy: Schedule may reallocate the heap while we wait.
        TimePoint due = top.due;
        cv.wait_until(l, due);
        continue;
      }
      Entry e = top;
      heap.pop();
      if (e.generation != e.state->generation || !e.state->pending) continue;  // stale
      e.state->pending = false;
      std::function<void()> fn = e.state->fn;
      l.unlock();
      fn();
      l.lock();
    }
  }
};

TimerService::TimerService() : impl_(new Impl) {
  std::thread([impl = impl_] { impl->Run(); }).detach();
}

TimerService& TimerService::Default() {
  // Never destroyed: the thread outlives static destruction at exit.
  static TimerService* svc = new TimerService();
  return *svc;
}

std::shared_ptr<Timer> TimerService::At(TimePoint when, std::function<void()> fn) {
  auto s = std::make_shared<Timer::State>();
  s->svc = impl_;
  s->fn = std::move(fn);
  impl_->Schedule(s, when);
  return std::shared_ptr<Timer>(new Timer(s));
}

std::shared_ptr<Timer> TimerService::AfterFunc(Duration d, std::function<void()> fn) {
  return At(Clock::now() + d, std::move(fn));
}

bool Timer::Stop() {
  std::lock_guard<std::mutex> l(state_->svc->mu);
  bool was = state_->pending;
  state_->pending = false;
  state_->generation++;
  return was;
}

bool Timer::Reset(Duration d) {
  bool was;
  {
    std::lock_guard<std::mutex> l(state_->svc->mu);
    was = state_->pending;
  }
  state_->svc->Schedule(state_, Clock::now() + d);
  return was;
}

}  // namespace zarn
