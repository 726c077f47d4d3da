// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/balancerload/load.h"

#include <gtest/gtest.h>

namespace zarn::internal::balancerload {
namespace {

// Takes the process-wide parser slot from empty to filled and back to empty, using a parser whose
// report is the number of keys in the metadata.
class KeyCount final : public Parser {
 public:
  std::any Parse(const metadata::MD& md) const override { return md.Len(); }
};

TEST(BalancerloadTest, NoParserGivesNoReport) {
  EXPECT_FALSE(Parse(metadata::MD()).has_value());
  EXPECT_FALSE(Parse(metadata::Pairs({"load", "1"})).has_value());

  SetParser(std::make_shared<KeyCount>());
  std::any report = Parse(metadata::Pairs({"a", "1", "b", "2"}));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(std::any_cast<size_t>(report), 2u);
  // The slot outlives the test, so leaving the parser in would affect later tests.
  SetParser(nullptr);
  EXPECT_FALSE(Parse(metadata::Pairs({"a", "1"})).has_value());
}

}  // namespace
}  // namespace zarn::internal::balancerload
