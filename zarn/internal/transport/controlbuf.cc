// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/transport/controlbuf.h"

#include "zarn/internal/transport/connection_error.h"
#include "zarn/internal/transport/flowcontrol.h"

namespace zarn::internal::transport {

// Queues control items for a single consumer: put appends under mu_, and get hands them out in
// order, moving runs of non-answering items into taken_ so that later calls need no lock.
// Answering items are counted, and throttle blocks its caller while 50 or more wait. Once the
// buffer has ended, get returns ErrConnClosing, and header frames still waiting have their
// onOrphaned callback run. A dataFrame gives its budgeted amount back when destroyed, whether it
// was written or dropped.
dataFrame::~dataFrame() {
  if (budget) budget->put(budgeted);
}

controlBuffer::controlBuffer(ContextPtr done) : done_(std::move(done)) {}

Error controlBuffer::put(std::unique_ptr<cbItem> it) { return executeAndPut(nullptr, it).second; }

std::pair<bool, Error> controlBuffer::executeAndPut(std::nullptr_t, std::unique_ptr<cbItem>& it) {
  return executeAndPut([](cbItem*) { return true; }, it);
}

bool controlBuffer::enqueueLocked(std::unique_ptr<cbItem> it) {
  bool must = consumerWaiting_;
  consumerWaiting_ = false;
  bool response = it->holdsReader();
  list_.push_back(std::move(it));
  if (response) {
    transportResponseFrames_++;
    // Equality catches only the step from 49 to 50, so a 51st item keeps the event that throttled
    // callers already wait on. Going from 51 to 50 releases nobody; going from 50 to 49 does.
    if (transportResponseFrames_ == maxQueuedTransportResponseFrames) {
      std::lock_guard<std::mutex> t(trfMu_);
      trfChan_ = std::make_shared<Event>();
      throttling_.store(true, std::memory_order_release);
    }
  }
  return must;
}

void controlBuffer::wake(bool must) {
  // A pending wake-up is enough; Notify never blocks.
  if (must) ch_.Notify();
}

std::pair<std::unique_ptr<cbItem>, Error> controlBuffer::get(bool block) {
  for (;;) {
    if (!taken_.empty()) {
      // finish cannot clear taken_, which the consumer uses without a lock, so the consumer drops
      // it here on seeing the flag.
      if (ended_.load(std::memory_order_acquire)) {
        dropTaken();
        return {nullptr, ErrConnClosing()};
      }
      std::unique_ptr<cbItem> it = std::move(taken_.front());
      taken_.pop_front();
      return {std::move(it), Error()};
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      if (err_) return {nullptr, err_};
      if (!list_.empty()) {
        std::unique_ptr<cbItem> it = std::move(list_.front());
        list_.pop_front();
        if (it->holdsReader()) {
          releaseOneLocked();
        } else {
          // The items behind it up to the next answering one leave under this same lock: a call
          // queues three or four, and the writer takes them one at a time. An answering item
          // stays queued, so the reader's throttle still counts exactly what waits here.
          while (!list_.empty() && !list_.front()->holdsReader()) {
            taken_.push_back(std::move(list_.front()));
            list_.pop_front();
          }
        }
        return {std::move(it), Error()};
      }
      if (!block) return {nullptr, Error()};
      consumerWaiting_ = true;
    }
    // A wake-up may be left over from items already taken, so the loop checks the list again
    // instead of assuming there is one.
    int which = WaitAny({&ch_, &done_->Done()});
    if (which != 0) {
      finish();
      dropTaken();
      return {nullptr, ErrConnClosing()};
    }
  }
}

void controlBuffer::releaseOneLocked() {
  if (transportResponseFrames_ == maxQueuedTransportResponseFrames) {
    // Releases the reader: the count goes from 50 to 49.
    std::shared_ptr<Event> sig;
    {
      std::lock_guard<std::mutex> t(trfMu_);
      sig = std::move(trfChan_);
      trfChan_ = nullptr;
      throttling_.store(false, std::memory_order_release);
    }
    if (sig) sig->Fire();
  }
  transportResponseFrames_--;
}

void controlBuffer::dropTaken() {
  std::deque<std::unique_ptr<cbItem>> items;
  items.swap(taken_);
  orphanHeaders(items);
}

void controlBuffer::orphanHeaders(const std::deque<std::unique_ptr<cbItem>>& items) {
  for (const auto& it : items) {
    if (it->kind != cbItemKind::headerFrame) continue;
    auto* hdr = static_cast<headerFrame*>(it.get());
    if (hdr->onOrphaned) hdr->onOrphaned(ErrConnClosing());
  }
}

void controlBuffer::throttle() {
  if (!throttling_.load(std::memory_order_acquire)) return;
  std::shared_ptr<Event> sig;
  {
    std::lock_guard<std::mutex> t(trfMu_);
    sig = trfChan_;
  }
  // The local reference keeps the event alive after releaseOneLocked drops its own; null means the
  // release came first.
  if (sig) WaitAny({sig.get(), &done_->Done()});
}

int64_t controlBuffer::outFlowWindow() {
  auto req = std::make_unique<outFlowControlSizeRequest>();
  // Shared with the queued request, so an answer arriving after the one-second wait still has
  // somewhere to go.
  auto resp = std::make_shared<outFlowControlSizeResponse>();
  req->resp = resp;
  if (put(std::move(req))) return -1;
  int which = WaitAny({&resp->ready, &done_->Done()}, Clock::now() + std::chrono::seconds(1));
  if (which == 0) {
    std::lock_guard<std::mutex> l(resp->mu);
    return resp->value;
  }
  return which == 1 ? -1 : -2;
}

void controlBuffer::finish() {
  std::lock_guard<std::mutex> l(mu_);
  if (err_) return;
  err_ = ErrConnClosing();
  ended_.store(true, std::memory_order_release);
  std::deque<std::unique_ptr<cbItem>> items;
  items.swap(list_);
  // Runs with mu_ held, so an onOrphaned callback must not call back into anything that locks it,
  // such as get.
  orphanHeaders(items);
}

}  // namespace zarn::internal::transport
