// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/envconfig/envconfig.h"

#include <gtest/gtest.h>

namespace zarn::internal::envconfig {
namespace {

// Checks the spelling rule through ParseRetry, not Retry, whose answer is fixed for the process
// after its first call.
TEST(EnvconfigTest, RetrySpellings) {
  struct Case {
    const char* value;
    bool want;
  };
  // The near misses pin the rule down: " on" and "on " show that blanks are not trimmed, "o" and
  // "onn" that the length must match.
  const Case cases[] = {
      {"on", true}, {"ON", true},   {"oN", true},   {"On", true},    {nullptr, false},
      {"", false},  {"yes", false}, {"1", false},   {" on", false},  {"on ", false},
      {"o", false}, {"onn", false}, {"off", false}, {"true", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseRetry(c.value), c.want) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace zarn::internal::envconfig
