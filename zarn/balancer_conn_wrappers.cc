// SPDX-License-Identifier: Apache-2.0
// The balancer adapter (its watcher thread delivers everything to the policy, one at a time) and
// the subchannel adapter.

#include <typeinfo>

#include "zarn/base/format.h"
#include "zarn/base/loop.h"
#include "zarn/clientconn.h"
#include "zarn/zarnlog/zarnlog.h"

namespace zarn {

using connectivity::State;

// Connects a channel to its balancing policy in both directions. Subchannel states and resolver
// results are queued under qmu_ and handed to the policy by the watcher, which first waits for
// built_ because the policy is stored only after its builder returns. Calls coming back from the
// policy run under mu_, where a null subConns_ means the adapter has shut down. Pickers the policy
// publishes go to the picker wrapper, where calls wait until one yields a ready transport.
std::shared_ptr<ccBalancerWrapper> ccBalancerWrapper::newCCBalancerWrapper(
    const std::shared_ptr<zarn::ClientConn>& cc, std::shared_ptr<balancer::Builder> b,
    const balancer::BuildOptions& bopts) {
  auto ccb = std::make_shared<ccBalancerWrapper>(cc);
  ccb->target_ = cc->Target();
  // The lambda's strong reference keeps the adapter alive until the watcher returns.
  if (!Go([ccb] { ccb->watcher(); })) {
    zarnlog::Fatalf("zarn: no memory to start the balancer's task for %q", ccb->target_);
  }
  ccb->balancer_ = b->Build(ccb, bopts);
  // Must follow the assignment above, which the watcher reads. Without it the watcher would wait
  // for good, since it looks at done_ only afterwards.
  ccb->built_.Fire();
  return ccb;
}

ccBalancerWrapper::~ccBalancerWrapper() = default;

void ccBalancerWrapper::handleSubConnStateChange(const std::shared_ptr<balancer::SubConn>& sc,
                                                 State s) {
  if (!sc) return;
  {
    std::lock_guard<std::mutex> l(qmu_);
    stateChangeQueue_.push_back({sc, s});
  }
  wake_.Notify();
}

void ccBalancerWrapper::updateClientConnState(balancer::ClientConnState ccs) {
  auto cc = cc_.lock();
  // Other policies see backends only: from backend, balancer, backend they get the two backends in
  // their old order.
  if (cc && cc->curBalancerName_ != "zarnlb") {
    std::vector<resolver::Address> kept;
    for (const auto& a : ccs.ResolverState.Addresses) {
      if (a.Type != resolver::AddressType::ZARNLB) kept.push_back(a);
    }
    ccs.ResolverState.Addresses = std::move(kept);
  }
  {
    std::lock_guard<std::mutex> l(qmu_);
    ccUpdate_ = std::move(ccs);  // replaces a result not yet taken
  }
  wake_.Notify();
}

// Only signals. The policy is closed and its subchannels are removed on the watcher's thread,
// possibly after this has returned.
void ccBalancerWrapper::close() { done_.Fire(); }

void ccBalancerWrapper::watcher() {
  built_.Wait();
  auto v2 = std::dynamic_pointer_cast<balancer::V2Balancer>(balancer_);
  while (!done_.HasFired()) {
    WaitAny({&wake_, &done_});
    // Deliver what is queued, one item at a time, state changes first (they are never merged,
    // so none may starve behind a stream of results).
    for (;;) {
      std::optional<scStateUpdate> su;
      std::optional<balancer::ClientConnState> ccs;
      {
        std::lock_guard<std::mutex> l(qmu_);
        if (!stateChangeQueue_.empty()) {
          su = std::move(stateChangeQueue_.front());
          stateChangeQueue_.pop_front();
        } else if (ccUpdate_) {
          ccs = std::move(ccUpdate_);
          // Moving from an optional leaves it engaged, so without the reset the next pass would
          // deliver an emptied result.
          ccUpdate_.reset();
        }
      }
      // done_ is tested again after taking an item, so one taken during a close is dropped instead
      // of delivered.
      if ((!su && !ccs) || done_.HasFired()) break;
      if (su) {
        if (v2) {
          v2->UpdateSubConnState(su->sc, balancer::SubConnState{su->state});
        } else {
          balancer_->HandleSubConnStateChange(su->sc, su->state);
        }
      } else {
        if (v2) {
          v2->UpdateClientConnState(*ccs);
        } else {
          balancer_->HandleResolvedAddrs(ccs->ResolverState.Addresses, Error());
        }
      }
      if (auto cc = cc_.lock()) cc->firstResolveEvent_.Fire();
    }
  }
  // Shut down. Whether done was seen before or right after taking an update, the policy's
  // subchannels are removed too, so a replaced policy leaves no connections behind.
  balancer_->Close();
  balancer_.reset();  // the policy holds this adapter
  std::unique_ptr<std::set<std::shared_ptr<acBalancerWrapper>>> scs;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Leaves subConns_ null, so later calls from the policy are refused or ignored, and the
    // removals below can run without mu_.
    scs = std::move(subConns_);
  }
  auto cc = cc_.lock();
  if (cc && scs) {
    for (const auto& acbw : *scs) cc->removeAddrConn(acbw->getAddrConn(), errConnDrain());
  }
}

std::pair<std::shared_ptr<balancer::SubConn>, Error> ccBalancerWrapper::NewSubConn(
    const std::vector<resolver::Address>& addrs, const balancer::NewSubConnOptions& opts) {
  if (addrs.empty()) {
    return {nullptr, Error::New("zarn: cannot create SubConn with empty address list")};
  }
  // Held from the check to the insert; otherwise shutdown could take the set in between and the
  // new subchannel would never be removed.
  std::lock_guard<std::mutex> l(mu_);
  if (!subConns_) return {nullptr, Error::New("zarn: ClientConn balancer wrapper was closed")};
  auto cc = cc_.lock();
  if (!cc) return {nullptr, ErrClientConnClosing()};
  auto [ac, err] = cc->newAddrConn(addrs, opts);
  if (err) return {nullptr, err};
  auto acbw = std::make_shared<acBalancerWrapper>(ac);
  ac->setAcbw(acbw);
  subConns_->insert(acbw);
  return {acbw, Error()};
}

void ccBalancerWrapper::RemoveSubConn(const std::shared_ptr<balancer::SubConn>& sc) {
  auto acbw = std::dynamic_pointer_cast<acBalancerWrapper>(sc);
  if (!acbw) return;
  std::lock_guard<std::mutex> l(mu_);
  if (!subConns_) return;
  subConns_->erase(acbw);
  if (auto cc = cc_.lock()) cc->removeAddrConn(acbw->getAddrConn(), errConnDrain());
}

void ccBalancerWrapper::ResolveNow(const resolver::ResolveNowOption& o) {
  if (auto cc = cc_.lock()) cc->resolveNow(o);
}

std::string ccBalancerWrapper::Target() const { return target_; }

void ccBalancerWrapper::UpdateBalancerState(State s, std::shared_ptr<balancer::Picker> p) {
  std::lock_guard<std::mutex> l(mu_);
  // After shutdown a policy can no longer overwrite the picker or state that its replacement has
  // published.
  if (!subConns_) return;
  auto cc = cc_.lock();
  if (!cc) return;
  // The picker is replaced before the state changes.
  cc->blockingpicker().updatePicker(std::move(p));
  // Whoever reacts to the new state therefore already finds the picker that belongs to it.
  cc->csMgr_.updateState(s);
}

// ---- acBalancerWrapper ----

void acBalancerWrapper::Connect() {
  std::lock_guard<std::mutex> l(mu_);
  ac_->connect();
}

std::shared_ptr<addrConn> acBalancerWrapper::getAddrConn() {
  std::lock_guard<std::mutex> l(mu_);
  return ac_;
}

// Tries the cheapest way first: an empty list tears the connection down, a list the connection
// accepts is applied in place, and otherwise a new connection takes its place behind the same
// SubConn, so the policy's pointer stays valid.
void acBalancerWrapper::UpdateAddresses(const std::vector<resolver::Address>& addrs) {
  std::lock_guard<std::mutex> l(mu_);
  if (addrs.empty()) {
    ac_->tearDown(errConnDrain());
    return;
  }
  if (ac_->tryUpdateAddrs(addrs)) return;
  auto cc = ac_->cc_.lock();
  if (!cc) return;
  balancer::NewSubConnOptions opts = ac_->scopts_;
  State prev;
  {
    std::lock_guard<std::mutex> al(ac_->mu_);
    // Its coming Shutdown is not the policy's business.
    ac_->acbw_.reset();
    ac_->hasAcbw_ = false;
    // Read before the removal, which would change it. A Ready connection gets a successor that
    // connects at once, an Idle one a successor that stays idle, and one already shut down gets
    // none.
    prev = ac_->state_;
  }
  // Removed from the channel's table too, so replaced subchannels do not pile up until Close.
  cc->removeAddrConn(ac_, errConnDrain());
  if (prev == State::Shutdown) return;
  auto [newAC, err] = cc->newAddrConn(addrs, opts);
  if (err) {
    zarnlog::Warningf("acBalancerWrapper: UpdateAddresses: failed to newAddrConn: %v", err);
    return;
  }
  ac_ = newAC;
  // Attached before connecting so that the first state changes of the new connection reach the
  // policy.
  ac_->setAcbw(shared_from_this());
  if (prev != State::Idle) ac_->connect();
}

// ---- pickerWrapper ----

pickerWrapper::pickerWrapper() : blockingCh_(std::make_shared<Event>()) {}

// Each picker is paired with an event of its own. Publishing one swaps in a fresh event and fires
// the old one, outside the lock, to wake the picks that were waiting for something newer.
void pickerWrapper::updatePicker(std::shared_ptr<balancer::Picker> p) {
  std::shared_ptr<Event> old;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (done_) return;
    picker_ = std::move(p);
    old = std::exchange(blockingCh_, std::make_shared<Event>());
  }
  old->Fire();
}

void pickerWrapper::updateConnectionError(const Error& err) {
  std::lock_guard<std::mutex> l(connErrMu_);
  connErr_ = err;
}

Error pickerWrapper::connectionError() {
  std::lock_guard<std::mutex> l(connErrMu_);
  return connErr_;
}

void pickerWrapper::close() {
  std::shared_ptr<Event> ch;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (done_) return;
    // Set before the event fires, so the picks it wakes see it and return the closing error.
    done_ = true;
    ch = blockingCh_;
  }
  ch->Fire();
}

// `seen` holds the event of the picker last tried. Say picker P1 with event E1 has no subchannel:
// the loop comes round, finds E1 still current and sleeps on it. Publishing P2 installs E2 and
// fires E1, so the next pass differs from `seen` and tries P2. Every `continue` below thus waits
// for a newer picker instead of spinning.
pickerWrapper::PickResult pickerWrapper::pick(const ContextPtr& ctx, bool failfast,
                                              const balancer::PickOptions& opts) {
  std::shared_ptr<Event> seen;
  for (;;) {
    std::shared_ptr<balancer::Picker> p;
    {
      std::unique_lock<std::mutex> l(mu_);
      if (done_) return {nullptr, nullptr, ErrClientConnClosing()};
      // With no picker yet, this makes the next test true and forces a wait.
      if (!picker_) seen = blockingCh_;
      if (seen == blockingCh_) {
        std::shared_ptr<Event> ch = blockingCh_;
        // Released before sleeping, since updatePicker needs this lock to wake us. The local copy
        // keeps the event alive after it is replaced.
        l.unlock();
        if (WaitAny({&ctx->Done(), ch.get()}) == 0) {
          Error cerr = ctx->Err();
          // A deadline or cancellation alone says little, so the last connection error, if there
          // is one, goes into the message under the same code.
          if (Error connErr = connectionError()) {
            if (cerr == ErrDeadlineExceeded()) {
              return {nullptr, nullptr,
                      status::Errorf(codes::Code::DeadlineExceeded, "latest connection error: %v",
                                     connErr)};
            }
            if (cerr == ErrCanceled()) {
              return {
                  nullptr, nullptr,
                  status::Errorf(codes::Code::Canceled, "latest connection error: %v", connErr)};
            }
          }
          return {nullptr, nullptr, cerr};
        }
        continue;
      }
      seen = blockingCh_;
      p = picker_;
    }
    // Called without the lock, so a slow picker does not hold up its own replacement.
    balancer::PickResult r = p->Pick(ctx, opts);
    if (r.err) {
      if (r.err == balancer::ErrNoSubConnAvailable()) continue;
      if (r.err == balancer::ErrTransientFailure()) {
        // A call that is not failfast rides out the failure and waits for the next picker.
        if (!failfast) continue;
        return {nullptr, nullptr,
                status::Errorf(codes::Code::Unavailable, "%v, latest connection error: %v", r.err,
                               connectionError())};
      }
      if (r.err == ErrDeadlineExceeded()) {
        return {nullptr, nullptr, status::NewError(codes::Code::DeadlineExceeded, r.err.Text())};
      }
      if (r.err == ErrCanceled()) {
        return {nullptr, nullptr, status::NewError(codes::Code::Canceled, r.err.Text())};
      }
      // An error that already carries a status passes unchanged; anything else is reported as
      // Unknown.
      if (status::FromError(r.err).second) return {nullptr, nullptr, r.err};
      return {nullptr, nullptr, status::NewError(codes::Code::Unknown, r.err.Text())};
    }
    // The wrapper is a final class, so one type comparison answers what a dynamic cast would,
    // and r keeps it alive while it is used here.
    balancer::SubConn* sc = r.sub_conn.get();
    if (sc == nullptr || typeid(*sc) != typeid(acBalancerWrapper)) {
      zarnlog::Error("subconn returned from pick is not *acBalancerWrapper");
      continue;
    }
    std::shared_ptr<addrConn> ac = static_cast<acBalancerWrapper*>(sc)->getAddrConn();
    auto [t, ok] = ac->getReadyTransport();
    if (ok) {
      if (internal::channelz::IsOn()) {
        ac->incrCallsStarted();
        auto done = r.done;
        // Weak, so a long call does not keep the connection object alive. The policy's own
        // callback runs even when it is gone.
        std::weak_ptr<addrConn> wac = ac;
        return {t,
                [wac, done](const balancer::DoneInfo& di) {
                  if (auto a = wac.lock()) {
                    // The end of a stream arrives as ErrEOF and counts as success.
                    if (!di.Err || di.Err == ErrEOF()) {
                      a->incrCallsSucceeded();
                    } else {
                      a->incrCallsFailed();
                    }
                  }
                  if (done) done(di);
                },
                Error()};
      }
      return {t, r.done, Error()};
    }
    // No call will run on this pick, so the policy's callback is run now to let it settle whatever
    // it counted for it.
    if (r.done) r.done(balancer::DoneInfo{});
    zarnlog::Info("blockingPicker: the picked transport is not ready, loop back to repick");
  }
}

}  // namespace zarn
