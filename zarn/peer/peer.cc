// SPDX-License-Identifier: Apache-2.0
#include "zarn/peer/peer.h"

namespace zarn::peer {
namespace {

// Context key: the address of this object.
char peerKey;

}  // namespace

ContextPtr NewContext(const ContextPtr& ctx, std::shared_ptr<const Peer> p) {
  return WithValue(ctx, &peerKey, std::move(p));
}

ContextPtr NewContext(const ContextPtr& ctx, Peer p) {
  return NewContext(ctx, std::make_shared<const Peer>(std::move(p)));
}

std::pair<std::shared_ptr<const Peer>, bool> FromContext(const ContextPtr& ctx) {
  auto p = ctx->ValueAs<Peer>(&peerKey);
  return {p, p != nullptr};
}

}  // namespace zarn::peer
