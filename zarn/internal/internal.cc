// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/internal.h"

namespace zarn::internal {

// Never destroyed: a slot may be read by a thread that runs while the process exits.
#define ZARN_HOOK_SLOT(name, type)                  \
  HookSlot<type>& name() {                          \
    static auto* const slot = new HookSlot<type>(); \
    return *slot;                                   \
  }

ZARN_HOOK_SLOT(StatusRawProto, StatusRawProtoFunc)
ZARN_HOOK_SLOT(BalancerUnregister, BalancerUnregisterFunc)
ZARN_HOOK_SLOT(WithResolverBuilder, WithResolverBuilderFunc)
ZARN_HOOK_SLOT(WithHealthCheckFunc, WithHealthCheckFuncFunc)
ZARN_HOOK_SLOT(ParseServiceConfig, ParseServiceConfigFunc)
ZARN_HOOK_SLOT(HealthCheckFunc, HealthChecker)

#undef ZARN_HOOK_SLOT

}  // namespace zarn::internal
