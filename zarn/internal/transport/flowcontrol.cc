// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/transport/flowcontrol.h"

#include "zarn/base/format.h"

namespace zarn::internal::transport {

const Error& errStreamDone() {
  static const Error* e = new Error(Error::New("the stream is done").Lasting());
  return *e;
}

// ---- writeQuota ----

writeQuota::writeQuota(int32_t sz, Event* done)
    : replenish([this](int32_t n) { realReplenish(n); }), quota(sz), done(done) {}

Error writeQuota::get(int32_t sz) {
  for (;;) {
    if (quota.load(std::memory_order_relaxed) > 0) {
      quota.fetch_sub(sz, std::memory_order_relaxed);
      return Error();
    }
    // `ch` comes first: when quota came back and the stream finished at the same time, look at
    // the quota once more; a finished stream leaves `done` ready for the next round anyway.
    if (WaitAny({&ch, done}) == 1) return errStreamDone();
  }
}

void writeQuota::realReplenish(int32_t n) {
  int32_t before = quota.fetch_add(n, std::memory_order_relaxed);
  int64_t after = static_cast<int64_t>(before) + n;
  if (before <= 0 && after > 0) ch.Notify();
}

// ---- connSendBudget ----

Error connSendBudget::get(int64_t sz, Waitable* done) {
  for (;;) {
    int64_t cur = left_.load(std::memory_order_acquire);
    while (cur > 0) {
      if (left_.compare_exchange_weak(cur, cur - sz, std::memory_order_acq_rel)) return Error();
    }
    if (WaitAny({this, done}) == 1) return errStreamDone();
  }
}

void connSendBudget::put(int64_t n) {
  int64_t before = left_.fetch_add(n, std::memory_order_acq_rel);
  if (before <= 0 && before + n > 0) {
    std::lock_guard<std::mutex> l(mu_);
    waiters_.WakeAll();
  }
}

void connSendBudget::AddWaiter(Waiter* w) {
  std::lock_guard<std::mutex> l(mu_);
  waiters_.Add(w);
}

void connSendBudget::RemoveWaiter(Waiter* w) {
  std::lock_guard<std::mutex> l(mu_);
  waiters_.Remove(w);
}

// ---- inFlow ----

uint32_t inFlow::newLimit(uint32_t n) {
  std::lock_guard<std::mutex> l(mu);
  uint32_t d = n - limit.load(std::memory_order_relaxed);
  limit.store(n, std::memory_order_relaxed);
  return d;
}

uint32_t inFlow::maybeAdjust(uint32_t n) {
  if (n > maxWindowSize) n = maxWindowSize;
  // The test below comes down to whether the read fits in the window less the updates not yet
  // announced; when it plainly does (nearly every read), no lock is needed to say so.
  if (static_cast<uint64_t>(n) + pendingUpdate.load(std::memory_order_relaxed) <=
      limit.load(std::memory_order_relaxed)) {
    return 0;
  }
  std::lock_guard<std::mutex> l(mu);
  const uint32_t lim = limit.load(std::memory_order_relaxed);
  const uint32_t pu = pendingUpdate.load(std::memory_order_relaxed);
  // What the sender may still send without an update, and how much of the read it has not
  // sent yet. Both may be negative (more received than the window or than the read), hence
  // the signed view of the unsigned differences.
  int32_t estSenderQuota = static_cast<int32_t>(lim - (pendingData + pu));
  int32_t estUntransmittedData = static_cast<int32_t>(n - pendingData);
  if (estUntransmittedData > estSenderQuota) {
    // Grant the whole read, not just the shortfall, so that padding cannot leave the read
    // short; the sender's window must still stay within 2^31 - 1.
    if (static_cast<uint64_t>(lim) + n > maxWindowSize) {
      delta = lim < maxWindowSize ? maxWindowSize - lim : 0;
    } else {
      delta = n;
    }
    return delta;
  }
  return 0;
}

Error inFlow::onData(uint32_t n) {
  std::lock_guard<std::mutex> l(mu);
  const uint32_t lim = limit.load(std::memory_order_relaxed);
  pendingData += n;
  // In 64 bits: a peer that overruns the window must not make the sum wrap back under it.
  uint64_t owed =
      static_cast<uint64_t>(pendingData) + pendingUpdate.load(std::memory_order_relaxed);
  if (owed > static_cast<uint64_t>(lim) + delta) {
    return ::zarn::Errorf("received %d-bytes data exceeding the limit %d bytes", owed, lim);
  }
  return Error();
}

uint32_t inFlow::onRead(uint32_t n) {
  std::lock_guard<std::mutex> l(mu);
  if (pendingData == 0) return 0;
  pendingData -= n;
  // The extra grant of maybeAdjust is used up first: those bytes were announced already.
  if (n > delta) {
    n -= delta;
    delta = 0;
  } else {
    delta -= n;
    n = 0;
  }
  const uint32_t pu = pendingUpdate.load(std::memory_order_relaxed) + n;
  if (pu >= limit.load(std::memory_order_relaxed) / 4) {
    pendingUpdate.store(0, std::memory_order_relaxed);
    return pu;
  }
  pendingUpdate.store(pu, std::memory_order_relaxed);
  return 0;
}

// ---- trInFlow ----

uint32_t trInFlow::newLimit(uint32_t n) {
  uint32_t d = n - limit;
  limit = n;
  updateEffectiveWindowSize();
  return d;
}

uint32_t trInFlow::onData(uint32_t n) {
  unacked += n;
  if (unacked >= limit / 4) {
    uint32_t w = unacked;
    unacked = 0;
    updateEffectiveWindowSize();
    return w;
  }
  updateEffectiveWindowSize();
  return 0;
}

uint32_t trInFlow::reset() {
  uint32_t w = unacked;
  unacked = 0;
  updateEffectiveWindowSize();
  return w;
}

void trInFlow::updateEffectiveWindowSize() {
  effectiveWindowSize.store(limit - unacked, std::memory_order_relaxed);
}

}  // namespace zarn::internal::transport
