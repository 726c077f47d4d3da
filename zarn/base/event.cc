// SPDX-License-Identifier: Apache-2.0
#include "zarn/base/event.h"

#include <utility>

namespace zarn {

bool Event::Fire() {
  if (never_) return false;
  // Many events are fired more than once (every way a stream ends fires its done event).
  if (HasFired()) return false;
  if (fired_.exchange(1, std::memory_order_seq_cst) != 0) return false;
  // Most events end with nobody waiting and no callback: then no lock is taken. A waiter or
  // callback counts itself before it looks at fired_, and this looks at the count after
  // setting fired_, so one of the two sees the other (both are sequentially consistent).
  if (registered_.load(std::memory_order_seq_cst) == 0) return true;
  std::unique_ptr<std::map<CallbackId, std::function<void()>>> cbs;
  {
    std::lock_guard<std::mutex> l(mu_);
    waiters_.WakeAll();
    cbs = std::move(callbacks_);
  }
  // Outside the lock: a callback may touch this event (RemoveCallback, HasFired) or others.
  if (cbs) {
    for (auto& [id, cb] : *cbs) cb();
  }
  return true;
}

bool Event::Wait(std::optional<TimePoint> deadline) { return WaitAny({this}, deadline) == 0; }

Event::CallbackId Event::OnFire(std::function<void()> cb) {
  {
    std::lock_guard<std::mutex> l(mu_);
    registered_.fetch_add(1, std::memory_order_seq_cst);
    if (fired_.load(std::memory_order_seq_cst) == 0) {
      CallbackId id = next_id_++;
      if (!callbacks_) callbacks_ = std::make_unique<std::map<CallbackId, std::function<void()>>>();
      callbacks_->emplace(id, std::move(cb));
      return id;
    }
    registered_.fetch_sub(1, std::memory_order_relaxed);
  }
  cb();
  return 0;
}

bool Event::RemoveCallback(CallbackId id) {
  std::lock_guard<std::mutex> l(mu_);
  if (!callbacks_ || callbacks_->erase(id) == 0) return false;
  registered_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void Event::AddWaiter(Waiter* w) {
  if (never_) return;
  std::lock_guard<std::mutex> l(mu_);
  waiters_.Add(w);
  registered_.fetch_add(1, std::memory_order_seq_cst);
}

void Event::RemoveWaiter(Waiter* w) {
  if (never_) return;
  std::lock_guard<std::mutex> l(mu_);
  waiters_.Remove(w);
  registered_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace zarn
