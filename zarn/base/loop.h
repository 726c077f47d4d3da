// SPDX-License-Identifier: Apache-2.0
// Tasks and event loops: cheap stackful tasks scheduled on a few threads.
//
// A task is a role with an order of work, not a thread. Each task runs on its own small stack
// and on one EventLoop at a time (it starts on one and stays there unless it asks to move, see
// fiber::MoveTo); a loop is one thread with an epoll set, a queue of runnable tasks, its own
// timers and callbacks posted from other threads. When a task
// waits (an Event, a Notifier, WaitAny, a socket read or write, SleepFor) it suspends and the
// loop runs another; a thread that is not a loop waits as threads do. So code written as a
// sequence of blocking steps runs unchanged on a task, and a hand-off between two tasks of one
// loop costs no system call at all.
//
// Rules for code that runs on a task: never hold a lock across a wait (another task of the same
// loop could need it and the thread would deadlock; a task can also go on on another thread),
// and never block the thread in a way the
// framework does not know (a sleep of the thread, a blocking system call that can take long):
// it would stall every task of the loop.
//
// Threads: a LoopGroup owns its loop threads. The process-wide group (one loop per CPU the
// process may run on) lives as long as the process, like the timer service.
//
// Thread safety: Go, Post and Unpark may be called from any thread.
#ifndef ZARN_BASE_LOOP_H_
#define ZARN_BASE_LOOP_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "zarn/base/wait.h"

namespace zarn {

class EventLoop;
struct TaskSlot;

namespace fiber {

struct Fiber;

// The task running on the calling thread, or null on a plain thread.
Fiber* Current();
// Suspends the calling task until Unpark. A wake-up may be spurious: callers re-check what they
// wait for. Must be called on a task.
void Park();
// Like Park, bounded by a deadline; false when the deadline passed first.
bool ParkUntil(TimePoint deadline);
// Makes a parked task runnable again (on its own loop); an Unpark of a task that is running is
// remembered, so its next Park returns at once. The caller must know the task is alive: it is
// inside a wait that registered it.
void Unpark(Fiber* f);
// Lets the loop's other runnable tasks go first.
void Yield();
// Moves the calling task to loop `to`: it suspends here and goes on on `to`'s thread. Nothing
// when called off a task or already on `to`. The same rules as for a wait hold (no lock held);
// what the caller read of its thread (thread-local state, EventLoop::Current) is stale after it.
void MoveTo(EventLoop* to);

}  // namespace fiber

// One loop: a thread running tasks, epoll and timers.
class EventLoop {
 public:
  // The loop the calling thread runs, or null off the loops.
  static EventLoop* Current();

  // Starts fn as a new task on this loop; false (fn dropped) when no stack could be had or, for
  // a bounded task, when the task bound is reached.
  bool Go(std::function<void()> fn, bool bounded = false);
  // Runs fn on the loop thread soon, outside any task. fn must not wait.
  void Post(std::function<void()> fn);

  int epollFd() const { return epfd_; }
  // Live tasks on this loop, for tests.
  size_t Tasks() const;

  struct Impl;
  Impl* impl() const { return impl_; }

 private:
  friend class LoopGroup;
  EventLoop();
  ~EventLoop();
  void Run();
  void Stop();

  int epfd_ = -1;
  TaskSlot* tasks_ = nullptr;  // this loop's live-task counter
  Impl* impl_;
};

// A set of loops with their threads.
class LoopGroup {
 public:
  // n <= 0 means one loop per CPU the process may run on.
  explicit LoopGroup(int n);
  // Stops the loops and joins their threads. Tasks still suspended then are abandoned.
  ~LoopGroup();
  LoopGroup(const LoopGroup&) = delete;
  LoopGroup& operator=(const LoopGroup&) = delete;

  // The loops in turn.
  EventLoop* Next();
  int Size() const { return static_cast<int>(loops_.size()); }
  EventLoop* At(int i) const { return loops_[static_cast<size_t>(i)]; }

  // The process-wide group, started on first use.
  static LoopGroup& Default();
  // A process-wide group of n loops (the default group for n <= 0), started on first use and
  // shared by everyone who asks for that count; like the default group it lives as long as the
  // process, so no loop thread ever has to join itself.
  static LoopGroup& Shared(int n);

 private:
  std::vector<EventLoop*> loops_;
  std::vector<std::thread> threads_;
  std::atomic<uint32_t> next_{0};
};

// Starts fn as a task: on the calling loop when called from one (so the tasks of one
// connection share a thread), else on the next loop of the process-wide group. False when no
// task could be started (no memory for its stack); fn is then dropped without running.
bool Go(std::function<void()> fn);
// Like Go, for work a peer asks for (a connection, a stream): false also once MaxTasks tasks
// are alive, so a peer cannot grow the process without bound.
bool TryGo(std::function<void()> fn);
// Whether the caller runs on a task.
inline bool InTask() { return fiber::Current() != nullptr; }

// Suspends the calling task (or thread) for d.
void SleepFor(Duration d);

// The most tasks alive at once before TryGo refuses (default 65536; each has a stack of its
// own, 256 KiB of address space of which only the pages used are memory).
void SetMaxTasks(size_t n);
size_t MaxTasks();
// Tasks alive in the process.
size_t LiveTasks();

// Readiness of one file descriptor for reading and writing, for both tasks and threads.
//
// On a task the fd is registered (edge-triggered) with the task's loop the first time it must
// wait, and the task suspends until epoll reports the fd ready, the deadline passes or Wake is
// called. On a thread, poll() waits on the fd and, only once some thread has had to wait, an
// eventfd that Wake signals. The watch owns the fd: it is closed with the watch, on the loop
// it was registered with, so no event can name a reused descriptor.
//
// Usage: take Seq(dir) before the system call; on EAGAIN, Wait(dir, seq, deadline).
class IoWatch {
 public:
  enum Dir { kRead = 0, kWrite = 1 };
  explicit IoWatch(int fd);
  ~IoWatch();
  IoWatch(const IoWatch&) = delete;
  IoWatch& operator=(const IoWatch&) = delete;

  int fd() const;
  uint64_t Seq(Dir d) const;
  // Waits until the fd may be ready for d (readiness seen after seq was taken), Wake was called,
  // or the deadline passed; false only for the deadline.
  bool Wait(Dir d, uint64_t seq, std::optional<TimePoint> deadline);
  // Wakes every waiter (after a deadline change or a close).
  void Wake();

  struct Rec;

 private:
  Rec* rec_;
};

}  // namespace zarn

#endif  // ZARN_BASE_LOOP_H_
