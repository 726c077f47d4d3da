// SPDX-License-Identifier: Apache-2.0
#include "zarn/base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zarn {

TimePoint Now() { return Clock::now(); }

struct Timer::State {
  TimerService::Impl* svc;
  std::function<void()> fn;
  // Guarded by the service mutex: the entry in the schedule while pending.
  bool pending = false;
  std::multimap<TimePoint, std::shared_ptr<Timer::State>>::iterator pos;
};

struct TimerService::Impl {
  std::mutex mu;
  std::condition_variable cv;
  // Pending timers by due time. Stop and Reset remove their entry at once, so cancelled timers
  // (every call deadline that did not pass) cost nothing after they are stopped.
  std::multimap<TimePoint, std::shared_ptr<Timer::State>> schedule;  // guarded by mu

  // With mu held: removes a pending timer; returns whether it was pending.
  bool UnscheduleLocked(Timer::State* s) {
    if (!s->pending) return false;
    schedule.erase(s->pos);
    s->pending = false;
    return true;
  }

  void Schedule(const std::shared_ptr<Timer::State>& s, TimePoint due) {
    bool wake;
    {
      std::lock_guard<std::mutex> l(mu);
      UnscheduleLocked(s.get());
      s->pos = schedule.emplace(due, s);
      s->pending = true;
      wake = s->pos == schedule.begin();
    }
    if (wake) cv.notify_one();
  }

  void Run() {
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
      if (schedule.empty()) {
        cv.wait(l);
        continue;
      }
      auto first = schedule.begin();
      // A copy: the entry may go while we wait.
      TimePoint due = first->first;
      if (due > Clock::now()) {
        cv.wait_until(l, due);
        continue;
      }
      std::shared_ptr<Timer::State> st = first->second;
      schedule.erase(first);
      st->pending = false;
      std::function<void()> fn = st->fn;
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

void AdvanceClockForTesting(Duration d) {
  TimerService::Impl* impl = TimerService::Default().impl();
  {
    // Every pending timer comes d closer; the clock itself, and so every deadline computed from
    // it later, stays true.
    std::lock_guard<std::mutex> l(impl->mu);
    decltype(impl->schedule) moved;
    for (auto& [due, st] : impl->schedule) st->pos = moved.emplace(due - d, st);
    impl->schedule.swap(moved);
  }
  impl->cv.notify_all();
}

bool Timer::Stop() {
  std::lock_guard<std::mutex> l(state_->svc->mu);
  return state_->svc->UnscheduleLocked(state_.get());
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
