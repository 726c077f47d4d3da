// SPDX-License-Identifier: Apache-2.0
// Context: the immutable call context. A chain of key/value slots plus cancellation with a cause
// and an optional deadline; cancelling a context cancels every context derived from it.
//
// Contexts are shared (shared_ptr<const Context>) and never change after construction except
// for their one-way transition to done. Keys are addresses of private objects (one per carrier),
// so two packages never collide. Done() is an Event, usable with WaitAny; OnDone registers a
// callback instead of parking a thread just to watch a context.
//
// Thread safety: every operation may be called from any thread.
#ifndef ZARN_BASE_CONTEXT_H_
#define ZARN_BASE_CONTEXT_H_

#include <functional>
#include <memory>
#include <optional>

#include "zarn/base/error.h"
#include "zarn/base/event.h"
#include "zarn/base/wait.h"

namespace zarn {

class Context;
class Timer;
using ContextPtr = std::shared_ptr<const Context>;
using CancelFunc = std::function<void()>;

// The two fixed errors of the context facility, recognised by identity.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  virtual ~Context();

  // Signal that fires when the context is cancelled or its deadline passes. Never fires for
  // the background context.
  Event& Done() const { return *done_; }
  // Null while not done; ErrCanceled or ErrDeadlineExceeded once done.
  Error Err() const;
  // The cause given to the cancel that ended this context (Err when none was given).
  Error Cause() const;
  // The nearest deadline of this context and its ancestors.
  std::optional<TimePoint> Deadline() const { return deadline_; }
  // Whether this context can ever be done (false for Background and its value children).
  bool CanBeDone() const { return can_be_done_; }
  // The value stored under key in this context or the nearest ancestor; null if none.
  std::shared_ptr<const void> Value(const void* key) const;
  template <typename T>
  std::shared_ptr<const T> ValueAs(const void* key) const {
    return std::static_pointer_cast<const T>(Value(key));
  }

  // Registers cb to run once when the context is done (at once if it is). Returns a handle
  // whose destruction does nothing; call Stop() to deregister. Callbacks must not block.
  class OnDoneHandle {
   public:
    OnDoneHandle() = default;
    // Deregisters; true when the callback had not run and now never will.
    bool Stop();

   private:
    friend class Context;
    OnDoneHandle(std::shared_ptr<Event> ev, Event::CallbackId id) : ev_(std::move(ev)), id_(id) {}
    std::shared_ptr<Event> ev_;
    Event::CallbackId id_ = 0;
  };
  OnDoneHandle OnDone(std::function<void()> cb) const;

 public:
  // Only the constructors below make contexts; the tag keeps make_shared usable.
  struct Private {
    explicit Private() = default;
  };
  Context(Private, ContextPtr parent, const void* key, std::shared_ptr<const void> value,
          std::optional<TimePoint> deadline, bool cancellable);

  // Ends the context with the given error (ErrCanceled/ErrDeadlineExceeded) and cause; children
  // follow. Idempotent: only the first call takes effect.
  void CancelWith(Error err, Error cause) const;

 private:
  friend ContextPtr Background();
  friend struct ContextLinker;
  const ContextPtr parent_;
  const void* const key_;
  const std::shared_ptr<const void> value_;
  const std::optional<TimePoint> deadline_;
  const bool can_be_done_;
  // Done and Err live in the block own_ holds for a cancellable context (and the root); a
  // value-only child points at its nearest such ancestor's, which parent_ keeps alive, so
  // making and dropping one touches no count.
  Event* done_ = nullptr;
  struct CancelState;
  CancelState* cancel_ = nullptr;
  std::shared_ptr<void> own_;
  Event::CallbackId parent_cb_ = 0;
  std::shared_ptr<Timer> timer_;
};

// The root context: never done, no values, no deadline.
ContextPtr Background();
// A child carrying a value under key.
ContextPtr WithValue(const ContextPtr& parent, const void* key, std::shared_ptr<const void> value);
// A child that ends when cancel() is called (with ErrCanceled) or when the parent ends.
std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
// Like WithCancel, but cancel takes the cause that Cause() reports.
std::pair<ContextPtr, std::function<void(Error)>> WithCancelCause(const ContextPtr& parent);
// A child that also ends with ErrDeadlineExceeded at the deadline (or the parent's, if earlier).
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, TimePoint deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout);
// One context for what WithDeadline (or WithCancel, with no deadline) and a WithValue child of
// it would be: a call makes one instead of two.
std::pair<ContextPtr, CancelFunc> WithCancelValue(const ContextPtr& parent,
                                                  std::optional<TimePoint> deadline,
                                                  const void* key,
                                                  std::shared_ptr<const void> value);

}  // namespace zarn

#endif  // ZARN_BASE_CONTEXT_H_
