// SPDX-License-Identifier: Apache-2.0
#include "zarn/base/loop.h"

#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "zarn/base/fatal.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZARN_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define ZARN_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZARN_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define ZARN_TSAN 1
#endif

#if defined(ZARN_ASAN)
extern "C" {
void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, size_t size);
void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old,
                                     size_t* size_old);
}
#endif
#if defined(ZARN_TSAN)
extern "C" {
void* __tsan_get_current_fiber(void);
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
}
#endif

namespace zarn {

// One loop's count of live tasks (see gTaskSlots).
struct alignas(64) TaskSlot {
  std::atomic<int64_t> n{0};
};

namespace ctx = boost::context::detail;

namespace {

#if defined(ZARN_ASAN) || defined(ZARN_TSAN)
constexpr size_t kStackSize = 1024 * 1024;  // sanitizer frames are several times larger
#else
constexpr size_t kStackSize = 256 * 1024;
#endif
// Stacks kept per loop for reuse. Mapping and unmapping a stack per stream serialises the loops
// on the address-space lock and costs a TLB shoot-down on every CPU; the touched pages of a
// pooled stack stay resident (a few KiB each), so the pool is bounded.
constexpr size_t kStackPool = 1024;
// How long an idle loop keeps polling before it sleeps in epoll_wait.
constexpr Duration kLoopSpin = std::chrono::microseconds(30);
// Written at the low end of every stack and checked when the task ends and every
// kCanaryEvery-th time it switches out. Stacks have no guard page (each one would cost the
// process two memory mappings, and ten thousand idle connections would run out of them), so this
// is how an overflow is caught. Not at every switch: the canary is the one word of its page
// anything reads, and a caller that parks and wakes once per call paid a missed page and line
// for it each time (three per cent of a busy channel's time).
constexpr uint64_t kCanary = 0x7a61726e5f73746bULL;
constexpr uint32_t kCanaryEvery = 8;

#if defined(ZARN_ASAN)
std::mutex gRegistryMu;
std::set<void*>* gRegistry = new std::set<void*>;  // every live task, for the leak checker
#endif

std::atomic<size_t> gMaxTasks{65536};
// Live tasks, one counter per loop on a cache line of its own: a count every loop bumped for
// every stream would bounce one line between all the CPUs. A loop keeps its slot for the life of
// the process (an owned group's loops leave theirs at zero).
constexpr size_t kTaskSlots = 1024;
TaskSlot gTaskSlots[kTaskSlots];
std::atomic<size_t> gTaskSlotsUsed{0};

size_t CountLiveTasks() {
  size_t used = std::min(gTaskSlotsUsed.load(std::memory_order_acquire), kTaskSlots);
  int64_t sum = 0;
  for (size_t i = 0; i < used; ++i) sum += gTaskSlots[i].n.load(std::memory_order_relaxed);
  return sum > 0 ? static_cast<size_t>(sum) : 0;
}

#if defined(ZARN_ASAN)
// The leak checker scans heap blocks and thread stacks only: a suspended task's stack must be a
// heap block, reachable from the registry below, or what only it references looks leaked.
void* AllocStack() {
  void* p = std::aligned_alloc(4096, kStackSize);
  if (p != nullptr) std::memcpy(p, &kCanary, sizeof kCanary);
  return p;
}
void FreeStack(void* p) { std::free(p); }
#else
void* AllocStack() {
  void* p = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  std::memcpy(p, &kCanary, sizeof kCanary);
  return p;
}
void FreeStack(void* p) { munmap(p, kStackSize); }
#endif

enum : int { kRunning = 0, kParked = 1, kNotified = 2 };

thread_local EventLoop* tlsLoop = nullptr;
thread_local fiber::Fiber* tlsFiber = nullptr;

int64_t MillisUntil(TimePoint t) {
  auto now = Clock::now();
  if (t <= now) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - now).count();
  // Rounded up: a wait never ends before its time.
  int64_t ms = (ns + 999999) / 1000000;
  return ms > 1 << 30 ? 1 << 30 : ms;
}

}  // namespace

namespace fiber {

struct Fiber {
  ctx::fcontext_t ctx = nullptr;     // the task's saved context while switched out
  ctx::fcontext_t caller = nullptr;  // the loop's context while the task runs
  void* stack = nullptr;
  std::function<void()> fn;
  EventLoop* loop = nullptr;
  // Set by MoveTo while the task switches out; the loop it leaves hands it to this one.
  EventLoop* moveTo = nullptr;
  std::atomic<int> state{kRunning};
  bool done = false;
  uint32_t switches = 0;  // times switched out, for the canary's checks
  // The task's timer on its loop; touched only on the loop thread.
  bool timerArmed = false;
  bool timedOut = false;
  std::multimap<TimePoint, Fiber*>::iterator timerPos;
#if defined(ZARN_ASAN)
  void* fakeStack = nullptr;
#endif
#if defined(ZARN_TSAN)
  void* tsan = nullptr;
#endif
};

}  // namespace fiber

using fiber::Fiber;

namespace {

#if defined(ZARN_ASAN)
// The leak checker must reach a suspended task's stack from a heap block of its own.
constexpr size_t kUsableStack = kStackSize;
Fiber* NewFiber(void*) { return new Fiber; }
void DeleteFiber(Fiber* f) { delete f; }
#else
// A task's record lives at the top of its stack (above the frames), so starting a task takes
// no allocation beyond a pooled stack.
constexpr size_t kFiberRoom = (sizeof(Fiber) + 63) & ~size_t{63};
constexpr size_t kUsableStack = kStackSize - kFiberRoom;
Fiber* NewFiber(void* stack) { return new (static_cast<char*>(stack) + kUsableStack) Fiber; }
void DeleteFiber(Fiber* f) { f->~Fiber(); }
#endif

}  // namespace

struct EventLoop::Impl {
  EventLoop* self = nullptr;
  int wakeFd = -1;

  std::mutex mu;
  std::vector<Fiber*> remote;                 // guarded by mu: made runnable by other threads
  std::vector<std::function<void()>> posted;  // guarded by mu
  bool sleeping = false;                      // guarded by mu: in epoll_wait with no timeout 0
  bool signalled = false;                     // guarded by mu: wakeFd written since
  bool stop = false;                          // guarded by mu

  // Loop thread only. The batches live here rather than on the loop's stack, which the leak
  // checker does not see while a task runs.
  std::vector<Fiber*> remoteBatch;
  std::vector<std::function<void()>> postedBatch;
  std::deque<Fiber*> ready;
  std::multimap<TimePoint, Fiber*> timers;
  std::vector<void*> stacks;
#if defined(ZARN_ASAN)
  void* fakeStack = nullptr;
  const void* stackBottom = nullptr;
  size_t stackSize = 0;
#endif
#if defined(ZARN_TSAN)
  void* tsan = nullptr;
#endif

  // Any thread. Called with the task's state already moved to runnable.
  void Enqueue(Fiber* f) {
    if (tlsLoop == self) {
      ready.push_back(f);
      return;
    }
    bool wake = false;
    {
      std::lock_guard<std::mutex> l(mu);
      remote.push_back(f);
      if (sleeping && !signalled) signalled = wake = true;
    }
    if (wake) Signal();
  }

  void Signal() {
    uint64_t one = 1;
    ssize_t r = write(wakeFd, &one, sizeof one);
    (void)r;
  }

  void* TakeStack() {
    if (!stacks.empty()) {
      void* s = stacks.back();
      stacks.pop_back();
      return s;
    }
    return AllocStack();
  }

  void GiveStack(void* s) {
    if (stacks.size() < kStackPool) {
      stacks.push_back(s);
    } else {
      FreeStack(s);
    }
  }

  void Resume(Fiber* f);
  void Finish(Fiber* f);
};

namespace {

void CheckCanary(Fiber* f) {
  uint64_t v;
  std::memcpy(&v, f->stack, sizeof v);
  if (v != kCanary) FatalExit("zarn: a task overflowed its stack");
}

// Runs on the task's own stack.
void Entry(ctx::transfer_t t) {
  Fiber* f = static_cast<Fiber*>(t.data);
  f->caller = t.fctx;
  EventLoop::Impl* li = f->loop->impl();
  (void)li;
#if defined(ZARN_ASAN)
  __sanitizer_finish_switch_fiber(nullptr, &li->stackBottom, &li->stackSize);
#endif
  f->fn();
  // The captures go while the task still has its stack.
  f->fn = nullptr;
  f->done = true;
  li = f->loop->impl();  // the task may have moved
#if defined(ZARN_ASAN)
  __sanitizer_start_switch_fiber(nullptr, li->stackBottom, li->stackSize);
#endif
#if defined(ZARN_TSAN)
  __tsan_switch_to_fiber(li->tsan, 0);
#endif
  ctx::jump_fcontext(f->caller, nullptr);
  FatalExit("zarn: a finished task was resumed");
}

}  // namespace

void EventLoop::Impl::Resume(Fiber* f) {
  tlsFiber = f;
#if defined(ZARN_ASAN)
  __sanitizer_start_switch_fiber(&fakeStack, static_cast<char*>(f->stack), kStackSize);
#endif
#if defined(ZARN_TSAN)
  __tsan_switch_to_fiber(f->tsan, 0);
#endif
  ctx::transfer_t t = ctx::jump_fcontext(f->ctx, f);
#if defined(ZARN_ASAN)
  __sanitizer_finish_switch_fiber(fakeStack, nullptr, nullptr);
#endif
  tlsFiber = nullptr;
  f->ctx = t.fctx;
  if (f->done || ++f->switches % kCanaryEvery == 0) CheckCanary(f);
  if (f->done) {
    Finish(f);
  } else if (EventLoop* to = f->moveTo) {
    // The task is off its stack now, so the other loop may resume it at once.
    f->moveTo = nullptr;
    self->tasks_->n.fetch_sub(1, std::memory_order_relaxed);
    to->tasks_->n.fetch_add(1, std::memory_order_relaxed);
    f->loop = to;
    to->impl()->Enqueue(f);
  }
}

void EventLoop::Impl::Finish(Fiber* f) {
  if (f->timerArmed) timers.erase(f->timerPos);
#if defined(ZARN_TSAN)
  __tsan_destroy_fiber(f->tsan);
#endif
#if defined(ZARN_ASAN)
  {
    std::lock_guard<std::mutex> l(gRegistryMu);
    gRegistry->erase(f);
  }
#endif
  void* stack = f->stack;
  DeleteFiber(f);
  GiveStack(stack);
  self->tasks_->n.fetch_sub(1, std::memory_order_relaxed);
}

namespace fiber {

Fiber* Current() { return tlsFiber; }

namespace {

// From the running task back to its loop; returns when the loop resumes it.
void SwitchOut(Fiber* f) {
  EventLoop::Impl* li = f->loop->impl();
  (void)li;
#if defined(ZARN_ASAN)
  __sanitizer_start_switch_fiber(&f->fakeStack, li->stackBottom, li->stackSize);
#endif
#if defined(ZARN_TSAN)
  __tsan_switch_to_fiber(li->tsan, 0);
#endif
  ctx::transfer_t t = ctx::jump_fcontext(f->caller, nullptr);
  f->caller = t.fctx;
#if defined(ZARN_ASAN)
  li = f->loop->impl();  // the loop that resumed the task, after a move another one
  __sanitizer_finish_switch_fiber(f->fakeStack, &li->stackBottom, &li->stackSize);
#endif
}

}  // namespace

void Park() {
  Fiber* f = tlsFiber;
  if (f == nullptr) FatalExit("zarn: Park called off a task");
  int expected = kRunning;
  if (!f->state.compare_exchange_strong(expected, kParked, std::memory_order_acq_rel)) {
    // An Unpark came while the task ran: consume it.
    f->state.store(kRunning, std::memory_order_release);
    return;
  }
  SwitchOut(f);
}

bool ParkUntil(TimePoint deadline) {
  Fiber* f = tlsFiber;
  if (f == nullptr) FatalExit("zarn: ParkUntil called off a task");
  if (deadline <= Clock::now()) return false;
  EventLoop::Impl* li = f->loop->impl();
  f->timedOut = false;
  f->timerPos = li->timers.emplace(deadline, f);
  f->timerArmed = true;
  Park();
  if (f->timerArmed) {
    li->timers.erase(f->timerPos);
    f->timerArmed = false;
  }
  return !f->timedOut;
}

void Unpark(Fiber* f) {
  int s = f->state.load(std::memory_order_acquire);
  for (;;) {
    if (s == kNotified) return;
    if (s == kRunning) {
      if (f->state.compare_exchange_weak(s, kNotified, std::memory_order_acq_rel)) return;
      continue;
    }
    // Parked: whoever moves it back to running queues it, exactly once.
    if (f->state.compare_exchange_weak(s, kRunning, std::memory_order_acq_rel)) {
      f->loop->impl()->Enqueue(f);
      return;
    }
  }
}

void Yield() {
  Fiber* f = tlsFiber;
  if (f == nullptr) {
    std::this_thread::yield();
    return;
  }
  f->loop->impl()->ready.push_back(f);
  SwitchOut(f);
}

void MoveTo(EventLoop* to) {
  Fiber* f = tlsFiber;
  if (f == nullptr || to == nullptr || f->loop == to) return;
  // The task stays runnable throughout: an Unpark meanwhile is remembered as for a running task.
  f->moveTo = to;
  SwitchOut(f);
}

}  // namespace fiber

// ---------------------------------------------------------------------------------------------

EventLoop* EventLoop::Current() { return tlsLoop; }

size_t EventLoop::Tasks() const {
  int64_t n = tasks_->n.load(std::memory_order_relaxed);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

EventLoop::EventLoop() : impl_(new Impl) {
  impl_->self = this;
  // Slots are never given back; past the last one loops share it.
  tasks_ =
      &gTaskSlots[std::min(gTaskSlotsUsed.fetch_add(1, std::memory_order_acq_rel), kTaskSlots - 1)];
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  impl_->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epfd_ < 0 || impl_->wakeFd < 0) FatalExit("zarn: cannot create an event loop");
  struct epoll_event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up eventfd
  epoll_ctl(epfd_, EPOLL_CTL_ADD, impl_->wakeFd, &ev);
}

EventLoop::~EventLoop() {
  for (void* s : impl_->stacks) FreeStack(s);
  close(impl_->wakeFd);
  close(epfd_);
  delete impl_;
}

bool EventLoop::Go(std::function<void()> fn, bool bounded) {
  // The bound is approximate under races between loops, which is all a bound needs.
  if (bounded && CountLiveTasks() >= gMaxTasks.load(std::memory_order_relaxed)) return false;
  void* stack = tlsLoop == this ? impl_->TakeStack() : AllocStack();
  if (stack == nullptr) return false;
  auto* f = NewFiber(stack);
  f->stack = stack;
  f->fn = std::move(fn);
  f->loop = this;
  f->ctx = ctx::make_fcontext(static_cast<char*>(stack) + kUsableStack, kUsableStack, Entry);
#if defined(ZARN_TSAN)
  f->tsan = __tsan_create_fiber(0);
#endif
#if defined(ZARN_ASAN)
  {
    std::lock_guard<std::mutex> l(gRegistryMu);
    gRegistry->insert(f);
  }
#endif
  tasks_->n.fetch_add(1, std::memory_order_relaxed);
  impl_->Enqueue(f);
  return true;
}

void EventLoop::Post(std::function<void()> fn) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->posted.push_back(std::move(fn));
    if (impl_->sleeping && !impl_->signalled) impl_->signalled = wake = true;
  }
  if (wake) impl_->Signal();
}

void EventLoop::Stop() {
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->stop = true;
  }
  impl_->Signal();
}

void IoWatchDispatch(void* rec, uint32_t events);

void EventLoop::Run() {
  tlsLoop = this;
  Impl* li = impl_;
#if defined(ZARN_TSAN)
  li->tsan = __tsan_get_current_fiber();
#endif
  std::vector<Fiber*>& remote = li->remoteBatch;
  std::vector<std::function<void()>>& posted = li->postedBatch;
  struct epoll_event events[256];
  for (;;) {
    {
      std::lock_guard<std::mutex> l(li->mu);
      remote.swap(li->remote);
      posted.swap(li->posted);
      if (li->stop && remote.empty() && posted.empty()) break;
    }
    for (Fiber* f : remote) li->ready.push_back(f);
    remote.clear();
    for (auto& fn : posted) fn();
    posted.clear();

    // One round of the tasks runnable now; tasks made runnable by this round run next round,
    // after the sockets were looked at, so a busy connection cannot starve the others.
    for (size_t n = li->ready.size(); n > 0 && !li->ready.empty(); --n) {
      Fiber* f = li->ready.front();
      li->ready.pop_front();
      li->Resume(f);
    }

    TimePoint now = Clock::now();
    while (!li->timers.empty() && li->timers.begin()->first <= now) {
      Fiber* f = li->timers.begin()->second;
      li->timers.erase(li->timers.begin());
      f->timerArmed = false;
      f->timedOut = true;
      fiber::Unpark(f);
    }

    int timeout = 0;
    int n = 0;
    if (li->ready.empty()) {
      timeout = li->timers.empty() ? -1 : static_cast<int>(MillisUntil(li->timers.begin()->first));
      // Before sleeping, look for work a little longer: a reply or a hand-off often comes
      // within microseconds, and waking a sleeping thread costs tens of them.
      if (timeout != 0) {
        TimePoint spinEnd = Clock::now() + kLoopSpin;
        do {
          n = epoll_wait(epfd_, events, 256, 0);
          if (n != 0) break;
          std::lock_guard<std::mutex> l(li->mu);
          if (!li->remote.empty() || !li->posted.empty() || li->stop) break;
        } while (Clock::now() < spinEnd);
        if (n != 0) timeout = 0;
      }
      if (timeout != 0) {
        std::lock_guard<std::mutex> l(li->mu);
        if (!li->remote.empty() || !li->posted.empty() || li->stop) {
          timeout = 0;
        } else {
          li->sleeping = true;
        }
      }
    }
    if (n == 0) n = epoll_wait(epfd_, events, 256, timeout);
    if (timeout != 0) {
      std::lock_guard<std::mutex> l(li->mu);
      li->sleeping = false;
      li->signalled = false;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        uint64_t v;
        while (read(li->wakeFd, &v, sizeof v) > 0) {
        }
        continue;
      }
      IoWatchDispatch(events[i].data.ptr, events[i].events);
    }
  }
  tlsLoop = nullptr;
}

// ---------------------------------------------------------------------------------------------

namespace {

int DefaultLoopCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned h = std::thread::hardware_concurrency();
  return h > 0 ? static_cast<int>(h) : 1;
}

}  // namespace

LoopGroup::LoopGroup(int n) {
  if (n <= 0) n = DefaultLoopCount();
  for (int i = 0; i < n; ++i) loops_.push_back(new EventLoop());
  for (EventLoop* l : loops_) threads_.emplace_back([l] { l->Run(); });
}

LoopGroup::~LoopGroup() {
  for (EventLoop* l : loops_) l->Stop();
  for (auto& t : threads_) t.join();
  for (EventLoop* l : loops_) delete l;
}

EventLoop* LoopGroup::Next() {
  if (EventLoop* cur = EventLoop::Current()) {
    for (EventLoop* l : loops_) {
      if (l == cur) return cur;
    }
  }
  uint32_t i = next_.fetch_add(1, std::memory_order_relaxed);
  return loops_[i % loops_.size()];
}

LoopGroup& LoopGroup::Default() {
  // Never destroyed: tasks may still run while the process exits.
  static LoopGroup* g = new LoopGroup(0);
  return *g;
}

LoopGroup& LoopGroup::Shared(int n) {
  if (n <= 0) return Default();
  static std::mutex* mu = new std::mutex;
  static std::map<int, LoopGroup*>* groups = new std::map<int, LoopGroup*>;
  std::lock_guard<std::mutex> l(*mu);
  LoopGroup*& g = (*groups)[n];
  if (g == nullptr) g = new LoopGroup(n);
  return *g;
}

bool Go(std::function<void()> fn) {
  EventLoop* l = EventLoop::Current();
  if (l == nullptr) l = LoopGroup::Default().Next();
  return l->Go(std::move(fn));
}

bool TryGo(std::function<void()> fn) {
  EventLoop* l = EventLoop::Current();
  if (l == nullptr) l = LoopGroup::Default().Next();
  return l->Go(std::move(fn), true);
}

void SleepFor(Duration d) {
  if (d <= Duration::zero()) {
    fiber::Yield();
    return;
  }
  TimePoint until = Clock::now() + d;
  if (fiber::Current() == nullptr) {
    std::this_thread::sleep_until(until);
    return;
  }
  while (fiber::ParkUntil(until)) {
    // Woken early by a stray Unpark: sleep on.
  }
}

void SetMaxTasks(size_t n) { gMaxTasks.store(n, std::memory_order_relaxed); }
size_t MaxTasks() { return gMaxTasks.load(std::memory_order_relaxed); }
size_t LiveTasks() { return CountLiveTasks(); }

// ---------------------------------------------------------------------------------------------

struct IoWatch::Rec {
  int fd;
  std::mutex mu;
  EventLoop* loop = nullptr;  // guarded by mu; set once, at registration
  // Bumped (under mu) by readiness and by Wake; read without the lock before each system call.
  std::atomic<uint64_t> seq[2] = {0, 0};
  Fiber* waiter[2] = {nullptr, nullptr};  // guarded by mu
  int wakeFd = -1;                        // guarded by mu; made when a thread first has to wait
};

void IoWatchDispatch(void* p, uint32_t events) {
  auto* r = static_cast<IoWatch::Rec*>(p);
  std::lock_guard<std::mutex> l(r->mu);
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    r->seq[0].fetch_add(1, std::memory_order_release);
    if (Fiber* f = r->waiter[0]) {
      r->waiter[0] = nullptr;
      fiber::Unpark(f);
    }
  }
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) {
    r->seq[1].fetch_add(1, std::memory_order_release);
    if (Fiber* f = r->waiter[1]) {
      r->waiter[1] = nullptr;
      fiber::Unpark(f);
    }
  }
}

IoWatch::IoWatch(int fd) : rec_(new Rec) { rec_->fd = fd; }

IoWatch::~IoWatch() {
  EventLoop* loop;
  {
    std::lock_guard<std::mutex> l(rec_->mu);
    loop = rec_->loop;
  }
  Rec* r = rec_;
  auto release = [r] {
    if (r->loop) epoll_ctl(r->loop->epollFd(), EPOLL_CTL_DEL, r->fd, nullptr);
    close(r->fd);
    if (r->wakeFd >= 0) close(r->wakeFd);
    delete r;
  };
  if (loop == nullptr) {
    release();
  } else {
    // On the loop, after the events it already fetched: none of them can name a freed record.
    loop->Post(release);
  }
}

int IoWatch::fd() const { return rec_->fd; }

uint64_t IoWatch::Seq(Dir d) const { return rec_->seq[d].load(std::memory_order_acquire); }

namespace {

bool WaitOnTask(IoWatch::Rec* r, IoWatch::Dir d, uint64_t seq, std::optional<TimePoint> deadline) {
  Fiber* self = fiber::Current();
  bool registered;
  {
    std::lock_guard<std::mutex> l(r->mu);
    if (r->loop == nullptr) {
      struct epoll_event ev;
      std::memset(&ev, 0, sizeof ev);
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      ev.data.ptr = r;
      EventLoop* loop = EventLoop::Current();
      if (epoll_ctl(loop->epollFd(), EPOLL_CTL_ADD, r->fd, &ev) == 0) r->loop = loop;
    }
    if (r->seq[d].load(std::memory_order_relaxed) != seq) return true;
    registered = r->loop != nullptr && r->waiter[d] == nullptr;
    if (registered) r->waiter[d] = self;
  }
  bool ok = true;
  if (registered) {
    if (deadline) {
      ok = fiber::ParkUntil(*deadline);
    } else {
      fiber::Park();
    }
  } else {
    // Another task already waits on this direction (or the fd cannot be watched): look again
    // shortly.
    TimePoint soon = Clock::now() + std::chrono::milliseconds(1);
    if (deadline && *deadline <= soon) {
      ok = fiber::ParkUntil(*deadline);
    } else {
      fiber::ParkUntil(soon);
    }
  }
  std::lock_guard<std::mutex> l(r->mu);
  if (r->waiter[d] == self) r->waiter[d] = nullptr;
  return ok || r->seq[d].load(std::memory_order_relaxed) != seq;
}

}  // namespace

bool IoWatch::Wait(Dir d, uint64_t seq, std::optional<TimePoint> deadline) {
  Rec* r = rec_;
  if (fiber::Current() != nullptr) return WaitOnTask(r, d, seq, deadline);
  int wfd;
  {
    std::lock_guard<std::mutex> l(r->mu);
    if (r->seq[d].load(std::memory_order_relaxed) != seq) return true;
    if (r->wakeFd < 0) r->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    wfd = r->wakeFd;
  }
  struct pollfd fds[2];
  fds[0] = {r->fd, static_cast<short>(d == kRead ? POLLIN : POLLOUT), 0};
  fds[1] = {wfd, POLLIN, 0};
  int nfds = wfd >= 0 ? 2 : 1;
  for (;;) {
    struct timespec ts;
    struct timespec* tsp = nullptr;
    if (deadline) {
      auto left =
          std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      ts.tv_sec = static_cast<time_t>(left / 1000000000);
      ts.tv_nsec = static_cast<long>(left % 1000000000);
      tsp = &ts;
    }
    int n = ppoll(fds, static_cast<nfds_t>(nfds), tsp, nullptr);
    if (n == 0) return false;
    if (n < 0 && errno == EINTR) continue;
    if (nfds == 2 && (fds[1].revents & POLLIN)) {
      uint64_t v;
      while (read(wfd, &v, sizeof v) > 0) {
      }
    }
    return true;
  }
}

void IoWatch::Wake() {
  std::lock_guard<std::mutex> l(rec_->mu);
  for (int d = 0; d < 2; ++d) {
    rec_->seq[d].fetch_add(1, std::memory_order_release);
    if (Fiber* f = rec_->waiter[d]) {
      rec_->waiter[d] = nullptr;
      fiber::Unpark(f);
    }
  }
  if (rec_->wakeFd >= 0) {
    uint64_t one = 1;
    ssize_t r = write(rec_->wakeFd, &one, sizeof one);
    (void)r;
  }
}

}  // namespace zarn
