// SPDX-License-Identifier: Apache-2.0
#include "zarn/base/event.h"

#include <utility>

namespace zarn {

bool Event::Fire() {
  // Many events are fired more than once (every way a stream ends fires its done event).
  if (HasFired()) return false;
  std::map<CallbackId, std::function<void()>> cbs;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (fired_.load(std::memory_order_relaxed) != 0) return false;
    fired_.store(1, std::memory_order_release);
    waiters_.WakeAll();
    cbs.swap(callbacks_);
  }
  // Outside the lock: a callback may touch this event (RemoveCallback, HasFired) or others.
  for (auto& [id, cb] : cbs) cb();
  return true;
}

bool Event::Wait(std::optional<TimePoint> deadline) { return WaitAny({this}, deadline) == 0; }

Event::CallbackId Event::OnFire(std::function<void()> cb) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (fired_.load(std::memory_order_relaxed) == 0) {
      CallbackId id = next_id_++;
      callbacks_.emplace(id, std::move(cb));
      return id;
    }
  }
  cb();
  return 0;
}

bool Event::RemoveCallback(CallbackId id) {
  std::lock_guard<std::mutex> l(mu_);
  return callbacks_.erase(id) != 0;
}

void Event::AddWaiter(Waiter* w) {
  std::lock_guard<std::mutex> l(mu_);
  waiters_.Add(w);
}

void Event::RemoveWaiter(Waiter* w) {
  std::lock_guard<std::mutex> l(mu_);
  waiters_.Remove(w);
}

}  // namespace zarn
