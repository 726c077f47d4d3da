// SPDX-License-Identifier: Apache-2.0
// The round-robin policy "round_robin": the base balancer with a picker that hands out the Ready
// subchannels in turn, starting at a random one, over subchannels that ask for health checking.
//
// Each picker build logs, at every verbosity, "roundrobinPicker: newPicker called with readySCs:
// %v"; a build over no Ready subchannel gives a picker failing with ErrNoSubConnAvailable.
//
// Thread safety: Init may be called from any thread; pickers are safe for concurrent picks.
#ifndef ZARN_BALANCER_ROUNDROBIN_ROUND_ROBIN_H_
#define ZARN_BALANCER_ROUNDROBIN_ROUND_ROBIN_H_

#include <memory>
#include <string_view>

#include "zarn/balancer/balancer.h"
#include "zarn/balancer/base/base.h"

namespace zarn::balancer::roundrobin {

// The policy's name in the balancer registry.
inline constexpr std::string_view Name = "round_robin";

// Registers the policy in the balancer registry. Programs call it first in main. Idempotent.
void Init();

// A new builder of the policy (what Init registers).
std::shared_ptr<balancer::Builder> newBuilder();

// The policy's picker builder.
std::shared_ptr<base::PickerBuilder> newPickerBuilder();

}  // namespace zarn::balancer::roundrobin

#endif  // ZARN_BALANCER_ROUNDROBIN_ROUND_ROBIN_H_
