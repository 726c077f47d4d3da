// SPDX-License-Identifier: Apache-2.0
// Waiting on several signals at once.
//
// A Waitable is something a thread can block on: a one-shot Event (event.h), a capacity-1
// Notifier, a Context's Done. WaitAny blocks until the first of its sources is ready or the
// deadline passes. Sources are checked in argument order on every wake-up, so when several are
// ready at once the earliest argument wins; that makes the preferences of callers deterministic.
//
// Thread safety: every Waitable may be used from any thread.
#ifndef ZARN_BASE_WAIT_H_
#define ZARN_BASE_WAIT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

namespace zarn {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;
using TimePoint = Clock::time_point;

namespace fiber {
struct Fiber;
}

// One blocked WaitAny call. Sources call Wake() when they may have become ready. A waiter made
// on a task suspends the task (the loop runs others meanwhile); one made on a plain thread spins
// briefly, then sleeps on a condition variable.
class Waiter {
 public:
  Waiter();
  void Wake();
  // Blocks until Wake() was called since the last Wait, or the deadline passes. Returns false
  // on timeout.
  bool Wait(std::optional<TimePoint> deadline);

 private:
  fiber::Fiber* const fiber_;  // the task that waits, or null for a thread
  std::atomic<bool> woken_{false};
  // A thread's way to sleep; a task's waiter never makes it (most waits are on tasks).
  struct sleeper {
    sleeper() {}  // (a nested record with member initializers needs its own constructor)
    std::mutex mu;
    std::condition_variable cv;
    bool sleeping = false;  // guarded by mu: the thread sleeps on cv
  };
  std::optional<sleeper> thread_;
};

class Waitable {
 public:
  virtual ~Waitable() = default;
  // Returns true when ready. A consuming source (Notifier) takes its token.
  virtual bool TryTake() = 0;
  // Registers/deregisters a waiter to be woken when the source may be ready.
  virtual void AddWaiter(Waiter* w) = 0;
  virtual void RemoveWaiter(Waiter* w) = 0;
};

// Helper for implementing Waitable: a list of waiters under the owner's lock.
class WaiterList {
 public:
  void Add(Waiter* w) {
    if (n_ < kInline) {
      inline_[n_++] = w;
    } else {
      more_.push_back(w);
    }
  }
  void Remove(Waiter* w);
  void WakeAll();

 private:
  // Most signals have one or two waiters at a time: those need no allocation.
  static constexpr size_t kInline = 2;
  Waiter* inline_[kInline] = {};
  size_t n_ = 0;
  std::vector<Waiter*> more_;
};

// A capacity-1 signal: Notify() leaves one token (a second Notify before a take is dropped);
// a waiter takes it. Used where a task only needs to know "there is something new".
class Notifier final : public Waitable {
 public:
  // Leaves a token; returns false if one was already there.
  bool Notify();
  // Blocks until a token is available and takes it; false on deadline.
  bool Wait(std::optional<TimePoint> deadline = std::nullopt);

  bool TryTake() override;
  void AddWaiter(Waiter* w) override;
  void RemoveWaiter(Waiter* w) override;

 private:
  std::mutex mu_;
  bool token_ = false;  // guarded by mu_
  WaiterList waiters_;  // guarded by mu_
};

// A condition variable over a std::mutex whose waits suspend a task rather than its thread.
// Same contract as std::condition_variable::wait (spurious wake-ups included).
class CondVar {
 public:
  void Wait(std::unique_lock<std::mutex>& l);
  template <typename Pred>
  void Wait(std::unique_lock<std::mutex>& l, Pred pred) {
    while (!pred()) Wait(l);
  }
  void NotifyAll();

 private:
  std::mutex mu_;
  std::vector<Waiter*> waiters_;  // guarded by mu_
};

// Index of the first ready source, or -1 when the deadline passed first.
int WaitAny(std::initializer_list<Waitable*> sources, std::optional<TimePoint> deadline = {});
int WaitAny(const std::vector<Waitable*>& sources, std::optional<TimePoint> deadline = {});

}  // namespace zarn

#endif  // ZARN_BASE_WAIT_H_
