// SPDX-License-Identifier: Apache-2.0
#include "zarn/handler_gate.h"

#include <utility>

namespace zarn {

handlerGate::handlerGate(size_t maxRunning, size_t maxQueued, Starter start)
    : maxRunning_(maxRunning), maxQueued_(maxQueued), start_(std::move(start)) {}

bool handlerGate::takeSlot() {
  if (maxRunning_ == 0) return true;
  if (running_.fetch_add(1, std::memory_order_seq_cst) < maxRunning_) return true;
  running_.fetch_sub(1, std::memory_order_seq_cst);
  return false;
}

void handlerGate::release() {
  if (maxRunning_ == 0) return;
  running_.fetch_sub(1, std::memory_order_seq_cst);
  // The order (free the slot, then look at the queue; queue, then look at the slots) means a
  // stream that waits is always seen by either its own admit or the end of some handler.
  if (queued_.load(std::memory_order_seq_cst) > 0) drain();
}

std::function<void()> handlerGate::wrap(std::function<void()> run) {
  return [this, run = std::move(run)] {
    run();
    release();
  };
}

bool handlerGate::admit(std::function<void()> run, std::function<void()> refuse) {
  if (takeSlot()) {
    if (start_(wrap(std::move(run)))) return true;
    release();
    return false;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    if (queue_.size() >= maxQueued_) return false;
    queue_.push_back({std::move(run), std::move(refuse)});
    queued_.fetch_add(1, std::memory_order_seq_cst);
  }
  drain();
  return true;
}

void handlerGate::drain() {
  for (;;) {
    waiting w;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (queue_.empty()) return;
      if (!takeSlot()) return;
      w = std::move(queue_.front());
      queue_.pop_front();
      queued_.fetch_sub(1, std::memory_order_seq_cst);
    }
    if (!start_(wrap(std::move(w.run)))) {
      running_.fetch_sub(1, std::memory_order_seq_cst);
      w.refuse();
    }
  }
}

}  // namespace zarn
