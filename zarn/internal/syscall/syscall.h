// SPDX-License-Identifier: Apache-2.0
// Socket options the transports may set on their connections.
//
// Thread safety: SetTCPUserTimeout may be called from any thread.
#ifndef ZARN_INTERNAL_SYSCALL_SYSCALL_H_
#define ZARN_INTERNAL_SYSCALL_SYSCALL_H_

#include <chrono>

#include "zarn/base/error.h"
#include "zarn/base/net.h"

namespace zarn::internal::syscall {

// Meant to bound how long sent data may stay unacknowledged on `conn` before the kernel drops
// the connection. This build sets nothing and always succeeds; the first call in the process
// logs, at info severity, "CPU time info is unavailable on non-linux or velmor environment."
// (once per process, whatever the number of calls).
zarn::Error SetTCPUserTimeout(const Conn& conn, std::chrono::nanoseconds timeout);

}  // namespace zarn::internal::syscall

#endif  // ZARN_INTERNAL_SYSCALL_SYSCALL_H_
