// SPDX-License-Identifier: Apache-2.0
#include "zarn/base/error.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(ErrorTest, NullIsSuccessAndSentinelsCompareByIdentity) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Text(), "<nil>");

  Error a = Error::New("transport is closing");
  Error b = Error::New("transport is closing");
  Error a2 = a;
  EXPECT_TRUE(a == a2);
  EXPECT_FALSE(a == b);  // same text, different identity
  EXPECT_TRUE(a.Is(a2));
  EXPECT_FALSE(a.Is(b));
}

TEST(ErrorTest, WrapKeepsCauseChainForIs) {
  Error root = Error::New("root");
  Error mid = Error::Wrap("mid: root", root);
  Error top = Error::Wrap("top: mid: root", mid);
  EXPECT_TRUE(top.Is(root));
  EXPECT_TRUE(top.Unwrap() == mid);
  EXPECT_FALSE(root.Is(top));
  EXPECT_EQ(Error::WithTemporary("x", true).Temporary(), std::optional<bool>(true));
  EXPECT_EQ(root.Temporary(), std::nullopt);
}

}  // namespace
}  // namespace zarn
