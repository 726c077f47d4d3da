// SPDX-License-Identifier: Apache-2.0
// TimerService: one process-wide thread that runs callbacks at their due time.
//
// There is no thread per timer: timers sit in a multimap ordered by due time. Callbacks run on
// the service's thread one after another, so they must be short and must not block; anything
// longer hands off to its own thread.
//
// Thread safety: all operations may be called from any thread, including from a callback.
#ifndef ZARN_BASE_TIMER_H_
#define ZARN_BASE_TIMER_H_

#include <functional>
#include <memory>

#include "zarn/base/wait.h"

namespace zarn {

class TimerService;

// A handle to one scheduled callback.
class Timer {
 public:
  // Cancels the timer. Returns true when this call stopped it before it fired; false when it had
  // already fired (or started firing) or was stopped before.
  bool Stop();
  // Re-arms the timer to fire after d. Returns true when it had been pending (was stopped by
  // this call), false when it had fired or been stopped.
  bool Reset(Duration d);

 private:
  friend class TimerService;
  struct State;
  explicit Timer(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class TimerService {
 public:
  // The process-wide service (started on first use, never stopped).
  static TimerService& Default();

  // Runs fn once after d (at once when d <= 0, still on the service thread).
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn);
  std::shared_ptr<Timer> At(TimePoint when, std::function<void()> fn);

  struct Impl;
  Impl* impl() const { return impl_; }

 private:
  friend class Timer;
  TimerService();
  Impl* impl_;
};

// The clock of the timer service (the monotonic clock).
TimePoint Now();
// Brings every pending timer d closer (d >= 0) and fires those that became due, so that a test
// can pass a wait of minutes at once: contexts' deadline timers, the transports' drain and
// keepalive fallbacks and every delay timed by the service. Timers made afterwards, and the
// clock, are not moved.
void AdvanceClockForTesting(Duration d);

// Shorthand for TimerService::Default().AfterFunc.
inline std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) {
  return TimerService::Default().AfterFunc(d, std::move(fn));
}

}  // namespace zarn

#endif  // ZARN_BASE_TIMER_H_
