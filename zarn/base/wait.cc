// SPDX-License-Identifier: Apache-2.0
#include "zarn/base/wait.h"

#include <algorithm>

namespace zarn {

void Waiter::Wake() {
  {
    std::lock_guard<std::mutex> l(mu_);
    woken_ = true;
  }
  cv_.notify_one();
}

bool Waiter::Wait(std::optional<TimePoint> deadline) {
  std::unique_lock<std::mutex> l(mu_);
  if (deadline) {
    if (!cv_.wait_until(l, *deadline, [this] { return woken_; })) return false;
  } else {
    cv_.wait(l, [this] { return woken_; });
  }
  woken_ = false;
  return true;
}

void WaiterList::Remove(Waiter* w) {
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

void WaiterList::WakeAll() {
  for (Waiter* w : waiters_) w->Wake();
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

int WaitAny(const std::vector<Waitable*>& sources, std::optional<TimePoint> deadline) {
  auto first_ready = [&]() -> int {
    for (size_t i = 0; i < sources.size(); ++i) {
      if (sources[i] != nullptr && sources[i]->TryTake()) return static_cast<int>(i);
    }
    return -1;
  };
  int idx = first_ready();
  if (idx >= 0) return idx;
  Waiter waiter;
  for (Waitable* s : sources) {
    if (s) s->AddWaiter(&waiter);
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
  for (Waitable* s : sources) {
    if (s) s->RemoveWaiter(&waiter);
  }
  return idx;
}

int WaitAny(std::initializer_list<Waitable*> sources, std::optional<TimePoint> deadline) {
  return WaitAny(std::vector<Waitable*>(sources), deadline);
}

}  // namespace zarn
