// SPDX-License-Identifier: Apache-2.0
// "pick_first": one subchannel for the whole resolved address list; every call goes to it.
// Its operations run on the balancer adapter's watcher thread only, so it keeps no lock.
#ifndef ZARN_PICKFIRST_H_
#define ZARN_PICKFIRST_H_

#include <memory>

#include "zarn/balancer/balancer.h"

namespace zarn {

std::shared_ptr<balancer::Builder> newPickfirstBuilder();
// Registers the builder under "pick_first" (run by the package start-up).
void registerPickFirst();

}  // namespace zarn

#endif  // ZARN_PICKFIRST_H_
