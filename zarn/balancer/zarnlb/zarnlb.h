// SPDX-License-Identifier: Apache-2.0
// The zarnlb balancing policy: the backends of a channel are chosen by a remote load balancer.
//
// The channel's resolver reports balancer addresses (type ZARNLB) and backend addresses. On the
// first update with a balancer address the policy dials a second client channel to the
// balancers, keeps one BalanceLoad stream open on it, turns each server list into subchannels
// of the parent channel (one per backend with a two-level round robin that can drop calls, or
// one over all backends in pick-first mode) and reports call counts back. When no server list
// arrives within the fallback timeout, or the balancer is lost while nothing is ready, it uses
// the resolver's backends instead. Only the client program carries it.
//
// Thread safety: Init may be called from any thread; the policy itself is driven by the
// channel's balancer adapter (one thread at a time) and runs tasks of its own beside it.
#ifndef ZARN_BALANCER_ZARNLB_ZARNLB_H_
#define ZARN_BALANCER_ZARNLB_ZARNLB_H_

#include <memory>
#include <string_view>

#include "zarn/balancer/balancer.h"
#include "zarn/base/wait.h"

namespace zarn::balancer::zarnlb {

// The policy's name in the balancer registry.
inline constexpr std::string_view Name = "zarnlb";

// Registers the policy (fallback timeout 10 s) in the balancer registry and makes the error
// values of the package. Programs call it first in main. Idempotent.
void Init();

// A builder of the policy with its own fallback timeout, so that a test need not wait 10 s.
std::shared_ptr<balancer::Builder> newLBBuilderWithFallbackTimeout(Duration fallbackTimeout);

}  // namespace zarn::balancer::zarnlb

#endif  // ZARN_BALANCER_ZARNLB_ZARNLB_H_
