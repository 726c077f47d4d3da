// SPDX-License-Identifier: Apache-2.0
// The "passthrough" resolver: hands the channel the target's endpoint, unresolved, as its only
// address, from within Build; it never reports again.
#ifndef ZARN_RESOLVER_PASSTHROUGH_PASSTHROUGH_H_
#define ZARN_RESOLVER_PASSTHROUGH_PASSTHROUGH_H_

#include <memory>

#include "zarn/resolver/resolver.h"

namespace zarn::resolver::passthrough {

std::shared_ptr<Builder> NewBuilder();
// Registers the builder under "passthrough" (idempotent).
void Init();

}  // namespace zarn::resolver::passthrough

#endif  // ZARN_RESOLVER_PASSTHROUGH_PASSTHROUGH_H_
