// SPDX-License-Identifier: Apache-2.0
#include "zarn/balancer/zarnlb/lb_resolver.h"

namespace zarn::balancer::zarnlb {

// Relays between two channels: resolver states go down to the stored ClientConn, and re-resolve
// requests go up through a weak pointer, doing nothing once the parent has gone.
std::pair<std::shared_ptr<resolver::Resolver>, Error> lbManualResolver::Build(
    const resolver::Target&, std::shared_ptr<resolver::ClientConn> cc,
    const resolver::BuildOption&) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ccr_ = std::move(cc);
  }
  return {shared_from_this(), Error()};
}

void lbManualResolver::ResolveNow(const resolver::ResolveNowOption& option) {
  if (auto ccb = ccb_.lock()) ccb->ResolveNow(option);
}

void lbManualResolver::Close() {
  // Declared before the lock, so it is destroyed after the unlock and a last reference is released
  // with mu_ free.
  std::shared_ptr<resolver::ClientConn> drop;
  std::lock_guard<std::mutex> lock(mu_);
  drop.swap(ccr_);
}

void lbManualResolver::UpdateState(const resolver::State& state) {
  std::shared_ptr<resolver::ClientConn> ccr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ccr = ccr_;
  }
  if (ccr) ccr->UpdateState(state);
}

}  // namespace zarn::balancer::zarnlb
