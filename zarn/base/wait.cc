// SPDX-License-Identifier: Apache-2.0
#include "zarn/base/wait.h"

#include <algorithm>

#include "zarn/base/loop.h"

namespace zarn {

namespace {
// About 20 µs on these machines: a hand-off from a thread that is running costs far less than
// the ~45 µs of waking a sleeping one, and a reply is often that close.
constexpr int kSpins = 2000;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
}  // namespace

Waiter::Waiter() : fiber_(fiber::Current()) {
  if (fiber_ == nullptr) thread_.emplace();
}

void Waiter::Wake() {
  // Sources call Wake under their own lock, and the waiter deregisters under that lock before
  // it goes away, so the waiter is alive for all of this.
  woken_.store(true, std::memory_order_release);
  if (fiber_ != nullptr) {
    fiber::Unpark(fiber_);
    return;
  }
  bool notify;
  {
    std::lock_guard<std::mutex> l(thread_->mu);
    notify = thread_->sleeping;
  }
  if (notify) thread_->cv.notify_one();
}

bool Waiter::Wait(std::optional<TimePoint> deadline) {
  if (fiber_ != nullptr) {
    for (;;) {
      if (woken_.exchange(false, std::memory_order_acq_rel)) return true;
      if (deadline) {
        if (!fiber::ParkUntil(*deadline)) return woken_.exchange(false, std::memory_order_acq_rel);
      } else {
        fiber::Park();
      }
    }
  }
  for (int i = 0; i < kSpins; ++i) {
    if (woken_.exchange(false, std::memory_order_acq_rel)) return true;
    CpuRelax();
  }
  sleeper& t = *thread_;
  std::unique_lock<std::mutex> l(t.mu);
  t.sleeping = true;
  bool got = true;
  auto pred = [this] { return woken_.load(std::memory_order_acquire); };
  if (deadline) {
    got = t.cv.wait_until(l, *deadline, pred);
  } else {
    t.cv.wait(l, pred);
  }
  t.sleeping = false;
  if (!got) return false;
  woken_.store(false, std::memory_order_relaxed);
  return true;
}

void WaiterList::Remove(Waiter* w) {
  for (size_t i = 0; i < n_; ++i) {
    if (inline_[i] != w) continue;
    // Keep the inline slots dense: the last one (or an overflow entry) takes this place.
    if (!more_.empty()) {
      inline_[i] = more_.back();
      more_.pop_back();
    } else {
      inline_[i] = inline_[--n_];
      inline_[n_] = nullptr;
    }
    return;
  }
  auto it = std::find(more_.begin(), more_.end(), w);
  if (it != more_.end()) more_.erase(it);
}

void WaiterList::WakeAll() {
  for (size_t i = 0; i < n_; ++i) inline_[i]->Wake();
  for (Waiter* w : more_) w->Wake();
}

bool Notifier::Notify() {
  std::lock_guard<std::mutex> l(mu_);
  if (token_) return false;
  token_ = true;
  waiters_.WakeAll();
  return true;
}

bool Notifier::Wait(std::optional<TimePoint> deadline) { return WaitAny({this}, deadline) == 0; }

bool Notifier::TryTake() {
  std::lock_guard<std::mutex> l(mu_);
  if (!token_) return false;
  token_ = false;
  return true;
}

void Notifier::AddWaiter(Waiter* w) {
  std::lock_guard<std::mutex> l(mu_);
  waiters_.Add(w);
}

void Notifier::RemoveWaiter(Waiter* w) {
  std::lock_guard<std::mutex> l(mu_);
  waiters_.Remove(w);
}

void CondVar::Wait(std::unique_lock<std::mutex>& l) {
  Waiter w;
  {
    std::lock_guard<std::mutex> g(mu_);
    waiters_.push_back(&w);
  }
  l.unlock();
  w.Wait(std::nullopt);
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = std::find(waiters_.begin(), waiters_.end(), &w);
    if (it != waiters_.end()) waiters_.erase(it);
  }
  l.lock();
}

void CondVar::NotifyAll() {
  std::lock_guard<std::mutex> g(mu_);
  for (Waiter* w : waiters_) w->Wake();
  waiters_.clear();
}

namespace {

// Over a plain array, so a wait on an initializer list allocates nothing.
int WaitAnyOf(Waitable* const* sources, size_t n, std::optional<TimePoint> deadline) {
  auto first_ready = [&]() -> int {
    for (size_t i = 0; i < n; ++i) {
      if (sources[i] != nullptr && sources[i]->TryTake()) return static_cast<int>(i);
    }
    return -1;
  };
  int idx = first_ready();
  if (idx >= 0) return idx;
  Waiter waiter;
  for (size_t i = 0; i < n; ++i) {
    if (sources[i]) sources[i]->AddWaiter(&waiter);
  }
  for (;;) {
    // Checked after registering so a signal between the first check and AddWaiter is not lost.
    idx = first_ready();
    if (idx >= 0) break;
    if (!waiter.Wait(deadline)) {
      idx = first_ready();  // a source that became ready at the deadline still wins
      break;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (sources[i]) sources[i]->RemoveWaiter(&waiter);
  }
  return idx;
}

}  // namespace

int WaitAny(const std::vector<Waitable*>& sources, std::optional<TimePoint> deadline) {
  return WaitAnyOf(sources.data(), sources.size(), deadline);
}

int WaitAny(std::initializer_list<Waitable*> sources, std::optional<TimePoint> deadline) {
  return WaitAnyOf(sources.begin(), sources.size(), deadline);
}

}  // namespace zarn
