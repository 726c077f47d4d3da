// SPDX-License-Identifier: Apache-2.0
// lbManualResolver: the resolver of the zarnlb policy's balancer channel. It resolves nothing
// itself: the policy hands it the balancer addresses it takes from the parent channel's
// resolver (UpdateState), and the balancer channel's requests to re-resolve become requests to
// re-resolve the parent channel's target.
//
// The balancer channel gets the resolver itself by a dial option, not through the registry, so
// it is both the Builder and the Resolver it builds.
//
// Thread safety: every operation may be called from any thread. Build and Close run on the
// balancer channel's tasks, UpdateState on the parent's balancer adapter task, ResolveNow on
// the balancer channel's tasks; no call into a ClientConn is made with a lock held.
#ifndef ZARN_BALANCER_ZARNLB_LB_RESOLVER_H_
#define ZARN_BALANCER_ZARNLB_LB_RESOLVER_H_

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "zarn/balancer/balancer.h"
#include "zarn/resolver/resolver.h"

namespace zarn::balancer::zarnlb {

class lbManualResolver final : public resolver::Builder,
                               public resolver::Resolver,
                               public std::enable_shared_from_this<lbManualResolver> {
 public:
  // `ccb` is the parent channel's balancer ClientConn, held weakly: the parent owns the policy,
  // which owns this resolver, so a strong reference would make a cycle.
  lbManualResolver(std::string scheme, std::weak_ptr<balancer::ClientConn> ccb)
      : scheme_(std::move(scheme)), ccb_(std::move(ccb)) {}

  // Stores `cc` (the balancer channel's resolver side) and returns this resolver; never fails.
  std::pair<std::shared_ptr<resolver::Resolver>, Error> Build(
      const resolver::Target& target, std::shared_ptr<resolver::ClientConn> cc,
      const resolver::BuildOption& option) override;
  std::string Scheme() const override { return scheme_; }

  // Re-resolves the parent channel's target, which yields fresh balancer addresses.
  void ResolveNow(const resolver::ResolveNowOption& option) override;
  // Drops the balancer channel's ClientConn (which holds this resolver); the parent is left
  // untouched. Later UpdateState calls do nothing.
  void Close() override;

  // Hands `state` to the balancer channel. Called by the policy after it dialled that channel
  // (which builds the resolver while dialling); before Build or after Close it does nothing.
  void UpdateState(const resolver::State& state);

 private:
  // Constant after construction.
  const std::string scheme_;  // "zarnlb_internal_" and a base-36 time stamp
  const std::weak_ptr<balancer::ClientConn> ccb_;

  std::mutex mu_;
  std::shared_ptr<resolver::ClientConn> ccr_;  // guarded by mu_; set by Build, cleared by Close
};

}  // namespace zarn::balancer::zarnlb

#endif  // ZARN_BALANCER_ZARNLB_LB_RESOLVER_H_
