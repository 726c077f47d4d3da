// SPDX-License-Identifier: Apache-2.0
// Peer: who a call talks to, and its carrier in the call context.
//
// The client transport stores one Peer in each new stream's context; readers find the nearest.
//
// Thread safety: a stored Peer is shared and read-only; contexts may be read from any thread.
#ifndef ZARN_PEER_PEER_H_
#define ZARN_PEER_PEER_H_

#include <memory>
#include <utility>

#include "zarn/base/context.h"
#include "zarn/base/net.h"

namespace zarn::credentials {
class AuthInfo;
}  // namespace zarn::credentials

namespace zarn::peer {

struct Peer {
  // The peer's network address.
  zarn::Addr Addr;
  // What the connection's security handshake learned; null on a connection without security.
  std::shared_ptr<credentials::AuthInfo> AuthInfo;
};

// A child context carrying p (shared, not copied).
ContextPtr NewContext(const ContextPtr& ctx, std::shared_ptr<const Peer> p);
ContextPtr NewContext(const ContextPtr& ctx, Peer p);
// The stored Peer and true, or null and false.
std::pair<std::shared_ptr<const Peer>, bool> FromContext(const ContextPtr& ctx);

}  // namespace zarn::peer

#endif  // ZARN_PEER_PEER_H_
