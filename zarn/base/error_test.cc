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

// A lasting error is one identity for good: its copies count nothing, it outlives the error it
// was made from, and it is still found through a wrapping error's causes.
TEST(ErrorTest, ALastingErrorKeepsItsIdentityWithoutACount) {
  Error lasting;
  {
    Error made = Error::WithTemporary("gone away", true);
    lasting = made.Lasting();
    EXPECT_TRUE(lasting == made);  // the same error, not a copy of its text
  }
  Error copy = lasting;
  EXPECT_TRUE(copy == lasting);
  EXPECT_EQ(copy.rep().use_count(), 0);
  EXPECT_EQ(copy.Text(), "gone away");
  EXPECT_EQ(copy.Temporary(), std::optional<bool>(true));
  Error wrapped = Error::Wrap("read: gone away", copy);
  EXPECT_TRUE(wrapped.Is(lasting));
  EXPECT_TRUE(wrapped.Unwrap() == lasting);
  EXPECT_FALSE(Error::New("gone away").Is(lasting));
  EXPECT_TRUE(Error().Lasting().ok());
}

}  // namespace
}  // namespace zarn
