// SPDX-License-Identifier: Apache-2.0
// lbCacheClientConn: the subchannel cache between the zarnlb policy and the parent channel's
// balancer ClientConn. A subchannel the policy removes is kept for `timeout` before it is
// removed from the channel; when the policy asks for a subchannel to the same address (without
// metadata) meanwhile, it gets the kept one back, connection, state, token and credentials
// included: the new request's options and metadata are not applied.
//
// Only one-address subchannels go through it (the round-robin ones); anything else is refused.
// ResolveNow, Target and UpdateBalancerState pass straight to the parent.
//
// Thread safety: every operation may be called from any thread. NewSubConn and RemoveSubConn
// are called with the policy's lock held and call the parent while holding the cache's own
// mutex: lock order policy, cache, balancer adapter. A removal whose time has come runs on a
// task of its own (the timer thread must not block on the mutex); a removal that lost the race
// against a revival or close finds its entry's abortDeleting set and does nothing.
#ifndef ZARN_BALANCER_ZARNLB_SUBCONN_CACHE_H_
#define ZARN_BALANCER_ZARNLB_SUBCONN_CACHE_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zarn/balancer/balancer.h"
#include "zarn/base/wait.h"
#include "zarn/resolver/resolver.h"

namespace zarn::balancer::zarnlb {

// How long the registered policy keeps a removed subchannel.
inline constexpr Duration kSubConnCacheTimeout = std::chrono::seconds(10);

// `addr` with Metadata cleared: two backends that differ only in their token are one key.
resolver::Address withoutMetadata(resolver::Address addr);

class lbCacheClientConn final : public balancer::ClientConn,
                                public std::enable_shared_from_this<lbCacheClientConn> {
 public:
  // `cc`: the parent's balancer ClientConn, kept until the cache is destroyed. `timeout`: how
  // long a removed subchannel is kept.
  static std::shared_ptr<lbCacheClientConn> New(std::shared_ptr<balancer::ClientConn> cc,
                                                Duration timeout);

  // The kept subchannel of the address when there is one (its removal is cancelled), else a
  // new one from the parent. Errors: "zarnlb calling NewSubConn with addrs of length %v" for
  // any list but one address; the parent's own error, unchanged.
  std::pair<std::shared_ptr<SubConn>, Error> NewSubConn(
      const std::vector<resolver::Address>& addresses, const NewSubConnOptions& options) override;
  // Keeps `sc` for the timeout, then removes it from the parent. A subchannel not made here
  // (or already gone) is ignored; one already kept is not kept twice; one whose address already
  // has another kept subchannel is removed from the parent at once.
  void RemoveSubConn(const std::shared_ptr<SubConn>& sc) override;
  void ResolveNow(const resolver::ResolveNowOption& option) override;
  std::string Target() const override;
  // Passed to the parent unchanged, without the cache's mutex.
  void UpdateBalancerState(connectivity::State state, std::shared_ptr<Picker> picker) override;

  // Cancels every pending removal. Kept subchannels stay as they are: like the policy's other
  // subchannels, they are left to the balancer adapter and the channel.
  void close();

 private:
  struct subConnCacheEntry {
    std::shared_ptr<SubConn> sc;
    // Stops the pending removal; called with mu_ held.
    std::function<void()> cancel;
    // Guarded by mu_: set by cancel when the removal's timer has already fired, so that its
    // task (then waiting for mu_) does nothing.
    bool abortDeleting = false;
  };

  lbCacheClientConn(std::shared_ptr<balancer::ClientConn> cc, Duration timeout)
      : cc_(std::move(cc)), timeout_(timeout) {}

  // The removal task of `entry`, kept under `key`.
  void removeExpired(const resolver::Address& key, const std::shared_ptr<subConnCacheEntry>& entry);

  // Constant after construction.
  const std::shared_ptr<balancer::ClientConn> cc_;
  const Duration timeout_;

  std::mutex mu_;
  // State below is guarded by mu_.
  // The subchannels waiting for their removal, by address without metadata.
  std::unordered_map<resolver::Address, std::shared_ptr<subConnCacheEntry>, resolver::AddressHash>
      subConnCache_;
  // Every subchannel made through the cache and not yet removed from the parent, with its
  // address without metadata.
  std::unordered_map<std::shared_ptr<SubConn>, resolver::Address> subConnToAddr_;
};

}  // namespace zarn::balancer::zarnlb

#endif  // ZARN_BALANCER_ZARNLB_SUBCONN_CACHE_H_
