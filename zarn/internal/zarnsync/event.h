// SPDX-License-Identifier: Apache-2.0
// The synchronisation package's one-shot broadcast signal: the base kit's Event.
#ifndef ZARN_INTERNAL_ZARNSYNC_EVENT_H_
#define ZARN_INTERNAL_ZARNSYNC_EVENT_H_

#include "zarn/base/event.h"

namespace zarn::internal::zarnsync {
using ::zarn::Event;
}  // namespace zarn::internal::zarnsync

#endif  // ZARN_INTERNAL_ZARNSYNC_EVENT_H_
