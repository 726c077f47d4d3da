// SPDX-License-Identifier: Apache-2.0
// The one channel to the handshaker service that every dwex handshake of the process shares.
#ifndef ZARN_CREDENTIALS_DWEX_INTERNAL_HANDSHAKER_SERVICE_SERVICE_H_
#define ZARN_CREDENTIALS_DWEX_INTERNAL_HANDSHAKER_SERVICE_SERVICE_H_

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zarn/base/error.h"
#include "zarn/clientconn.h"

namespace zarn::credentials::dwex::internal::handshaker::service {

// The shared channel, dialed (without transport security, without blocking) by the first call;
// later calls get the same channel whatever address they name. A failed dial stores nothing, so
// the next call dials again. The channel is never closed.
std::pair<std::shared_ptr<ClientConn>, Error> Dial(const std::string& address);

// Replaces how the channel is dialed (tests).
using Dialer = std::function<std::pair<std::shared_ptr<ClientConn>, Error>(
    const std::string&, std::vector<DialOption>)>;
void setDialerForTesting(Dialer d);

}  // namespace zarn::credentials::dwex::internal::handshaker::service

#endif  // ZARN_CREDENTIALS_DWEX_INTERNAL_HANDSHAKER_SERVICE_SERVICE_H_
