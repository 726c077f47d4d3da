// SPDX-License-Identifier: Apache-2.0
// Channel traces: the bounded list of recent events that every registered channel and subchannel
// carries, and the trace settings.
//
// An event about a child may also be recorded in its parent's trace together with a reference to
// the child (RefID). Each such held event counts once in the child's traceRefCount, which keeps
// the child findable in the registry after its removal; the count is released when the event is
// evicted from the parent's trace (by the storage's releaser, never in place) or when the
// parent's trace is cleared.
//
// Thread safety: TraceEvent and ChannelTrace are immutable snapshots. channelTrace guards its
// events with its own mutex; append and clear run under the storage's exclusive lock (which
// provides the parent-to-child nesting order of trace mutexes), dumpData needs no other lock.
#ifndef ZARN_INTERNAL_CHANNELZ_TRACE_H_
#define ZARN_INTERNAL_CHANNELZ_TRACE_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zarn::internal::channelz {

// Wall-clock points in time, as every record of the registry reports them.
using Time = std::chrono::system_clock::time_point;

// Severity of a trace event.
enum Severity : int32_t {
  CtUNKNOWN = 0,
  CtINFO = 1,
  CtWarning = 2,
  CtError = 3,
};

// The kind of entity an event refers to.
enum RefChannelType : int32_t {
  RefChannel = 0,
  RefSubChannel = 1,
};

// What a caller hands to AddTraceEvent. When Parent is set, that description is also recorded in
// the parent's trace with a reference to the entity; only its Desc and Severity are used (a
// Parent of the Parent is ignored).
struct TraceEventDesc {
  std::string Desc;
  ::zarn::internal::channelz::Severity Severity = CtUNKNOWN;
  std::shared_ptr<const TraceEventDesc> Parent;
};

// One stored event; never changed once appended.
struct TraceEvent {
  std::string Desc;
  ::zarn::internal::channelz::Severity Severity = CtUNKNOWN;
  // When it was appended.
  Time Timestamp{};
  // Id of the entity the event is about; 0 when it refers to none.
  int64_t RefID = 0;
  // That entity's reference name.
  std::string RefName;
  ::zarn::internal::channelz::RefChannelType RefType = RefChannel;
};

// A snapshot of one trace, as queries hand it out.
struct ChannelTrace {
  // Events ever appended, evicted ones included.
  int64_t EventNum = 0;
  Time CreationTime{};
  // The events held when the snapshot was taken, oldest first. Shared with the trace: events
  // never change, so later appends and evictions leave the snapshot as it was.
  std::vector<std::shared_ptr<const TraceEvent>> Events;
};

inline constexpr int32_t defaultMaxTraceEntry = 30;

// The number of events a trace keeps (0 turns tracing off); read atomically at every event.
int32_t getMaxTraceEntry();
// Changes that number for the rest of the process and returns the one before. Nothing in the
// programs calls it; tests do, and restore the old value.
int32_t SetMaxTraceEntryForTesting(int32_t n);

class channelMap;

// The trace of one channel or subchannel.
class channelTrace {
 public:
  explicit channelTrace(Time createdTime) : createdTime_(createdTime) {}
  channelTrace(const channelTrace&) = delete;
  channelTrace& operator=(const channelTrace&) = delete;

  // Sets the storage; called once, under the storage's exclusive lock, when the entity is stored.
  void setChannelMap(channelMap* cm) { cm_ = cm; }

  // Stamps e with the current time and appends it. When the trace already holds
  // getMaxTraceEntry() events the oldest are dropped first; a dropped event's reference is handed
  // to the storage's releaser (it cannot be released in place: the caller holds the storage's
  // exclusive lock). Requires the storage's exclusive lock.
  void append(TraceEvent e);
  // Releases, oldest first, the reference of every held event that has one. The events stay.
  // Requires the storage's exclusive lock; may delete referenced children and clear their traces.
  void clear();
  // A snapshot; takes only the trace's own mutex.
  ChannelTrace dumpData() const;

 private:
  // Constant after construction.
  const Time createdTime_;
  // Set once when stored, under the storage's exclusive lock; read under it.
  channelMap* cm_ = nullptr;

  mutable std::mutex mu_;
  // Events ever appended; guarded by mu_.
  int64_t eventCount_ = 0;
  // Held events, oldest first, at most getMaxTraceEntry(); guarded by mu_.
  std::deque<std::shared_ptr<const TraceEvent>> events_;
};

}  // namespace zarn::internal::channelz

#endif  // ZARN_INTERNAL_CHANNELZ_TRACE_H_
