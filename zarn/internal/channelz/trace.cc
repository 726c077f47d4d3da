// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/channelz/trace.h"

#include <algorithm>
#include <atomic>

#include "zarn/internal/channelz/channel_map.h"

namespace zarn::internal::channelz {

namespace {

// Constant-initialised, so it holds its value before any code runs. Relaxed order suffices: the
// value is a setting, read on its own, not a guard for other data.
std::atomic<int32_t> maxTraceEntry{defaultMaxTraceEntry};

}  // namespace

int32_t getMaxTraceEntry() { return maxTraceEntry.load(std::memory_order_relaxed); }

int32_t SetMaxTraceEntryForTesting(int32_t n) {
  return maxTraceEntry.exchange(n, std::memory_order_relaxed);
}

void channelTrace::append(TraceEvent e) {
  e.Timestamp = std::chrono::system_clock::now();
  auto ev = std::make_shared<const TraceEvent>(std::move(e));
  const size_t max = static_cast<size_t>(std::max<int32_t>(getMaxTraceEntry(), 1));
  std::lock_guard<std::mutex> l(mu_);
  // A loop rather than one drop, so that a trace stays bounded even if the capacity shrank.
  while (events_.size() >= max) {
    int64_t ref = events_.front()->RefID;
    events_.pop_front();
    if (ref != 0 && cm_ != nullptr) cm_->scheduleTraceRefRelease(ref);
  }
  events_.push_back(std::move(ev));
  ++eventCount_;
}

void channelTrace::clear() {
  std::lock_guard<std::mutex> l(mu_);
  if (cm_ == nullptr) return;
  for (const auto& e : events_) {
    if (e->RefID != 0) cm_->decrTraceRefCount(e->RefID);
  }
}

ChannelTrace channelTrace::dumpData() const {
  std::lock_guard<std::mutex> l(mu_);
  ChannelTrace t;
  t.EventNum = eventCount_;
  t.CreationTime = createdTime_;
  t.Events.assign(events_.begin(), events_.end());
  return t;
}

}  // namespace zarn::internal::channelz
