// SPDX-License-Identifier: Apache-2.0
// Keeps a secured connection's access to the operating-system socket of the raw connection under
// it, so socket options (keepalive, user time-out) still reach the fd through TLS.
//
// Thread safety: as the wrapped connection's.
#ifndef ZARN_CREDENTIALS_INTERNAL_SYSCALLCONN_H_
#define ZARN_CREDENTIALS_INTERNAL_SYSCALLCONN_H_

#include "zarn/base/net.h"

namespace zarn::credentials::internal {

// When raw offers a socket (SyscallFd() >= 0), a connection that forwards every operation to
// secured and SyscallFd() to raw, holding both; otherwise secured itself.
ConnPtr WrapSyscallConn(ConnPtr raw, ConnPtr secured);

}  // namespace zarn::credentials::internal

#endif  // ZARN_CREDENTIALS_INTERNAL_SYSCALLCONN_H_
