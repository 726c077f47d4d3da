// SPDX-License-Identifier: Apache-2.0
// Event: a one-shot broadcast signal.
//
// Fire() fires it once; every current and later waiter sees it fired. Callbacks registered with
// OnFire run exactly once: on the firing thread, or at once on the registering thread when the
// event has already fired. Thread safety: all operations may be called from any thread.
#ifndef ZARN_BASE_EVENT_H_
#define ZARN_BASE_EVENT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "zarn/base/wait.h"

namespace zarn {

class Event final : public Waitable {
 public:
  using CallbackId = uint64_t;

  Event() = default;
  // An event nothing fires (the background context's): a wait on it registers nothing, since
  // every wait on such a context would otherwise write to its one lock from every thread.
  struct NeverFired {};
  explicit Event(NeverFired) : never_(true) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Fires the event; true only for the call that fired it.
  bool Fire();
  bool HasFired() const { return fired_.load(std::memory_order_acquire) != 0; }
  // The signal to wait on (the event itself).
  Event& Done() { return *this; }
  // Blocks until fired or the deadline passes; returns whether it fired.
  bool Wait(std::optional<TimePoint> deadline = std::nullopt);

  // Registers a callback run once when the event fires (at once if it has). Returns an id for
  // RemoveCallback, or 0 when the callback already ran.
  CallbackId OnFire(std::function<void()> cb);
  // Deregisters a callback not yet run; returns whether it was removed.
  bool RemoveCallback(CallbackId id);

  // Sequentially consistent: a waiter looks here after counting itself in (see Fire).
  bool TryTake() override { return fired_.load(std::memory_order_seq_cst) != 0; }
  void AddWaiter(Waiter* w) override;
  void RemoveWaiter(Waiter* w) override;

 private:
  const bool never_ = false;
  // 1 once fired; set once by the Fire that wins, read lock-free (acquire) by HasFired.
  std::atomic<uint32_t> fired_{0};
  // Waiters and callbacks registered now (changed under mu_, read by Fire without it).
  std::atomic<uint32_t> registered_{0};
  std::mutex mu_;
  WaiterList waiters_;  // guarded by mu_
  // Guarded by mu_; taken by Fire. Made with the first callback: most events never get one, and
  // an empty map would still be a third of the record.
  std::unique_ptr<std::map<CallbackId, std::function<void()>>> callbacks_;
  CallbackId next_id_ = 1;  // guarded by mu_
};

}  // namespace zarn

#endif  // ZARN_BASE_EVENT_H_
