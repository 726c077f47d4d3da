// SPDX-License-Identifier: Apache-2.0
#include "zarn/balancer/zarnlb/subconn_cache.h"

#include "zarn/base/format.h"
#include "zarn/base/loop.h"
#include "zarn/base/timer.h"

namespace zarn::balancer::zarnlb {

resolver::Address withoutMetadata(resolver::Address addr) {
  addr.Metadata = nullptr;
  return addr;
}

std::shared_ptr<lbCacheClientConn> lbCacheClientConn::New(std::shared_ptr<balancer::ClientConn> cc,
                                                          Duration timeout) {
  return std::shared_ptr<lbCacheClientConn>(new lbCacheClientConn(std::move(cc), timeout));
}

std::pair<std::shared_ptr<SubConn>, Error> lbCacheClientConn::NewSubConn(
    const std::vector<resolver::Address>& addresses, const NewSubConnOptions& options) {
  if (addresses.size() != 1) {
    return {nullptr, Errorf("zarnlb calling NewSubConn with addrs of length %v", addresses.size())};
  }
  resolver::Address key = withoutMetadata(addresses[0]);
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = subConnCache_.find(key); it != subConnCache_.end()) {
    // This reference keeps the entry alive past the erase, as its sc is still to be returned.
    std::shared_ptr<subConnCacheEntry> entry = it->second;
    entry->cancel();
    // Only the pending removal is forgotten. The subchannel stays in subConnToAddr_, so a later
    // RemoveSubConn can keep it again.
    subConnCache_.erase(it);
    return {entry->sc, Error()};
  }
  auto [sc, err] = cc_->NewSubConn(addresses, options);
  if (err) return {nullptr, err};
  subConnToAddr_[sc] = std::move(key);
  return {sc, Error()};
}

void lbCacheClientConn::RemoveSubConn(const std::shared_ptr<SubConn>& sc) {
  std::lock_guard<std::mutex> lock(mu_);
  auto known = subConnToAddr_.find(sc);
  if (known == subConnToAddr_.end()) return;
  const resolver::Address addr = known->second;
  // Two live subchannels can share an address, since NewSubConn reuses only kept ones. If A and B
  // do, removing A keeps it for the timeout, and removing B meanwhile takes B from the parent at
  // once.
  if (auto it = subConnCache_.find(addr); it != subConnCache_.end()) {
    if (it->second->sc == sc) return;  // its removal is already pending
    subConnToAddr_.erase(known);
    cc_->RemoveSubConn(sc);
    return;
  }
  auto entry = std::make_shared<subConnCacheEntry>();
  entry->sc = sc;
  std::weak_ptr<lbCacheClientConn> weak = weak_from_this();
  // Weak, because the entry's cancel owns the timer: a strong reference in the timer's callback
  // could close an ownership cycle.
  std::weak_ptr<subConnCacheEntry> weak_entry = entry;
  std::shared_ptr<Timer> timer = AfterFunc(timeout_, [weak, weak_entry, addr] {
    // The timer thread must not wait for mu_: the removal runs on its own task.
    Go([weak, weak_entry, addr] {
      auto self = weak.lock();
      auto e = weak_entry.lock();
      if (self && e) self->removeExpired(addr, e);
    });
  });
  subConnCacheEntry* raw = entry.get();
  // A plain pointer, since the entry owns this function and a shared one would keep the entry
  // alive forever. When Stop comes too late, the flag is what holds the removal task back.
  entry->cancel = [timer, raw] {
    if (!timer->Stop()) raw->abortDeleting = true;
  };
  subConnCache_[addr] = std::move(entry);
}

void lbCacheClientConn::removeExpired(const resolver::Address& key,
                                      const std::shared_ptr<subConnCacheEntry>& entry) {
  std::lock_guard<std::mutex> lock(mu_);
  // Whoever takes mu_ first wins: after a revival the flag is set and the subchannel stays in use.
  // With the flag clear, the entry is still the one under `key`, so the erase below cannot hit a
  // later one.
  if (entry->abortDeleting) return;
  cc_->RemoveSubConn(entry->sc);
  subConnToAddr_.erase(entry->sc);
  subConnCache_.erase(key);
}

void lbCacheClientConn::ResolveNow(const resolver::ResolveNowOption& option) {
  cc_->ResolveNow(option);
}

std::string lbCacheClientConn::Target() const { return cc_->Target(); }

void lbCacheClientConn::UpdateBalancerState(connectivity::State state,
                                            std::shared_ptr<Picker> picker) {
  cc_->UpdateBalancerState(state, std::move(picker));
}

void lbCacheClientConn::close() {
  std::lock_guard<std::mutex> lock(mu_);
  // The entries stay in the map; a removal whose timer has already fired finds its flag set once
  // it gets mu_.
  for (auto& [addr, entry] : subConnCache_) entry->cancel();
}

}  // namespace zarn::balancer::zarnlb
