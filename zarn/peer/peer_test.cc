// SPDX-License-Identifier: Apache-2.0
#include "zarn/peer/peer.h"

#include <gtest/gtest.h>

#include "zarn/metadata/metadata.h"

namespace zarn::peer {
namespace {

// Pointer equality after several layers of contexts shows that the Peer is shared on its way
// through them, not copied.
TEST(PeerTest, Carrier) {
  ContextPtr bg = Background();
  auto [none, ok_none] = FromContext(bg);
  EXPECT_FALSE(ok_none);
  EXPECT_EQ(none, nullptr);

  auto p = std::make_shared<const Peer>(Peer{Addr{"tcp", "127.0.0.1:5000"}, nullptr});
  ContextPtr ctx = NewContext(bg, p);
  // Other carriers on top neither hide nor replace the peer.
  ctx = metadata::NewIncomingContext(metadata::NewOutgoingContext(ctx, metadata::MD()),
                                     metadata::MD());
  auto [got, ok] = FromContext(ctx);
  ASSERT_TRUE(ok);
  EXPECT_EQ(got.get(), p.get());
  EXPECT_EQ(got->AuthInfo, nullptr);
  // A context that holds other values but no peer must report false, not somebody else's value.
  EXPECT_FALSE(FromContext(metadata::NewIncomingContext(bg, metadata::MD())).second);

  // The nearer peer wins in inner, while ctx still reads its own.
  ContextPtr inner = NewContext(ctx, Peer{Addr{"tcp", "[::1]:80"}, nullptr});
  EXPECT_EQ(FromContext(inner).first->Addr.address, "[::1]:80");
  EXPECT_EQ(FromContext(ctx).first->Addr.address, "127.0.0.1:5000");
}

}  // namespace
}  // namespace zarn::peer
