// SPDX-License-Identifier: Apache-2.0
#include "zarn/base/context.h"

#include <mutex>

#include "zarn/base/timer.h"

namespace zarn {

const Error& ErrCanceled() {
  static const Error* e = new Error(Error::New("context canceled").Lasting());
  return *e;
}

const Error& ErrDeadlineExceeded() {
  static const Error* e =
      new Error(Error::WithTemporary("context deadline exceeded", true).Lasting());
  return *e;
}

struct Context::CancelState {
  std::mutex mu;
  Error err;    // guarded by mu; set once
  Error cause;  // guarded by mu; set once
};

Context::Context(Private, ContextPtr parent, const void* key, std::shared_ptr<const void> value,
                 std::optional<TimePoint> deadline, bool cancellable)
    : parent_(std::move(parent)),
      key_(key),
      value_(std::move(value)),
      deadline_(deadline),
      can_be_done_(cancellable || (parent_ && parent_->can_be_done_)) {
  if (cancellable || !parent_) {
    // One block for both: every stream makes a few cancellable contexts. The background
    // context (no parent, never cancelled) is never done: its signal takes no waiters.
    struct Both {
      Both() = default;
      explicit Both(Event::NeverFired n) : done(n) {}
      Event done;
      CancelState cancel;
    };
    auto both =
        cancellable ? std::make_shared<Both>() : std::make_shared<Both>(Event::NeverFired{});
    done_ = &both->done;
    cancel_ = &both->cancel;
    own_ = std::move(both);
  } else {
    done_ = parent_->done_;
    cancel_ = parent_->cancel_;
  }
}

Context::~Context() {
  if (parent_cb_ != 0 && parent_) parent_->done_->RemoveCallback(parent_cb_);
  if (timer_) timer_->Stop();
}

Error Context::Err() const {
  if (!done_->HasFired()) return Error();
  std::lock_guard<std::mutex> l(cancel_->mu);
  return cancel_->err;
}

Error Context::Cause() const {
  if (!done_->HasFired()) return Error();
  std::lock_guard<std::mutex> l(cancel_->mu);
  return cancel_->cause ? cancel_->cause : cancel_->err;
}

std::shared_ptr<const void> Context::Value(const void* key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->key_ == key && key != nullptr) return c->value_;
  }
  return nullptr;
}

void Context::CancelWith(Error err, Error cause) const {
  {
    std::lock_guard<std::mutex> l(cancel_->mu);
    if (cancel_->err) return;
    cancel_->err = std::move(err);
    cancel_->cause = std::move(cause);
  }
  done_->Fire();  // children registered callbacks on it and follow
}

bool Context::OnDoneHandle::Stop() {
  if (!ev_ || id_ == 0) return false;
  bool removed = ev_->RemoveCallback(id_);
  ev_.reset();
  return removed;
}

Context::OnDoneHandle Context::OnDone(std::function<void()> cb) const {
  Event::CallbackId id = done_->OnFire(std::move(cb));
  if (id == 0) return OnDoneHandle();
  const Context* owner = this;
  while (!owner->own_) owner = owner->parent_.get();
  return OnDoneHandle(std::shared_ptr<Event>(owner->own_, done_), id);
}

ContextPtr Background() {
  // Held without an owner to count: every call on every loop starts from it (and each of its
  // children holds it), and one count would bounce between all the CPUs. It lives as long as
  // the process.
  static const Context* bg =
      new Context(Context::Private{}, nullptr, nullptr, nullptr, std::nullopt, false);
  return ContextPtr(ContextPtr(), bg);
}

ContextPtr WithValue(const ContextPtr& parent, const void* key, std::shared_ptr<const void> value) {
  return std::make_shared<Context>(Context::Private{}, parent, key, std::move(value),
                                   parent->Deadline(), false);
}

struct ContextLinker {
  // Makes a cancellable child and links it to its parent's end. The parent's callback holds only
  // a weak reference, so an abandoned child is freed (its destructor deregisters the callback).
  static std::shared_ptr<Context> NewChild(const ContextPtr& parent, std::optional<TimePoint> dl,
                                           const void* key = nullptr,
                                           std::shared_ptr<const void> value = nullptr) {
    std::optional<TimePoint> pd = parent->Deadline();
    if (pd && (!dl || *pd < *dl)) dl = pd;
    auto child =
        std::make_shared<Context>(Context::Private{}, parent, key, std::move(value), dl, true);
    if (parent->CanBeDone()) {
      std::weak_ptr<Context> weak = child;
      const Context* p = parent.get();  // the child keeps its parent alive
      child->parent_cb_ = parent->done_->OnFire([weak, p] {
        if (auto c = weak.lock()) c->CancelWith(p->Err(), p->Cause());
      });
    }
    if (dl && !child->done_->HasFired()) {
      if (*dl <= Clock::now()) {
        child->CancelWith(ErrDeadlineExceeded(), Error());
      } else {
        std::weak_ptr<Context> weak = child;
        child->timer_ = TimerService::Default().At(*dl, [weak] {
          if (auto c = weak.lock()) c->CancelWith(ErrDeadlineExceeded(), Error());
        });
      }
    }
    return child;
  }
};

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  return WithCancelValue(parent, std::nullopt, nullptr, nullptr);
}

std::pair<ContextPtr, std::function<void(Error)>> WithCancelCause(const ContextPtr& parent) {
  auto child = ContextLinker::NewChild(parent, std::nullopt);
  std::weak_ptr<Context> weak = child;
  return {child, [weak](Error cause) {
            if (auto c = weak.lock()) c->CancelWith(ErrCanceled(), std::move(cause));
          }};
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, TimePoint deadline) {
  return WithCancelValue(parent, deadline, nullptr, nullptr);
}

std::pair<ContextPtr, CancelFunc> WithCancelValue(const ContextPtr& parent,
                                                  std::optional<TimePoint> deadline,
                                                  const void* key,
                                                  std::shared_ptr<const void> value) {
  auto child = ContextLinker::NewChild(parent, deadline, key, std::move(value));
  std::weak_ptr<Context> weak = child;
  return {child, [weak] {
            if (auto c = weak.lock()) c->CancelWith(ErrCanceled(), Error());
          }};
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace zarn
