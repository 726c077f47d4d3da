// SPDX-License-Identifier: Apache-2.0
// The retry arithmetic: the back-off bound per retry (growth, cap, values past 64 bits) and the
// reading of the server's pushback values. The decisions themselves run against scripted
// servers in tests/calls.
#include <gtest/gtest.h>

#include <limits>

#include "zarn/stream.h"

namespace zarn {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

retryPolicy policy(nanoseconds initial, double mult, nanoseconds max) {
  retryPolicy rp;
  rp.maxAttempts = 5;
  rp.initialBackoff = initial;
  rp.backoffMultiplier = mult;
  rp.maxBackoff = max;
  rp.retryableStatusCodes = {codes::Code::Unavailable};
  return rp;
}

TEST(RetryBackoffBoundTest, Table) {
  const nanoseconds kMax = nanoseconds::max();
  struct Case {
    const char* name;
    retryPolicy rp;
    int n;
    nanoseconds want;
  } cases[] = {
      {"first retry", policy(1s, 2, 3s), 0, 1s},
      {"grows", policy(1s, 2, 3s), 1, 2s},
      {"capped", policy(1s, 2, 3s), 2, 3s},
      {"growth to infinity is capped", policy(1s, 2, 3s), 5000, 3s},
      // Past what 64 bits of nanoseconds hold: the cap, never an undefined conversion.
      {"cap at the largest duration", policy(kMax / 2, 10, kMax), 3, kMax},
      {"fractional growth truncates", policy(3ns, 1.5, 1s), 1, 4ns},
      {"shrinks to nothing", policy(1ns, 0.5, 1s), 1, 0ns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retryBackoffBound(c.rp, c.n), c.want);
  }
}

TEST(ParseRetryPushbackTest, Table) {
  using K = retryPushback::Kind;
  struct Case {
    std::vector<std::string> values;
    K kind;
    nanoseconds delay;
  } cases[] = {
      {{}, K::kNone, 0ns},
      {{"500"}, K::kDelay, 500ms},
      {{"0"}, K::kDelay, 0ns},
      {{"-0"}, K::kDelay, 0ns},
      {{"+7"}, K::kDelay, 7ms},
      {{"007"}, K::kDelay, 7ms},
      {{"-1"}, K::kAbort, 0ns},
      {{"abc"}, K::kAbort, 0ns},
      {{""}, K::kAbort, 0ns},
      {{"-"}, K::kAbort, 0ns},
      {{" 5"}, K::kAbort, 0ns},
      {{"5ms"}, K::kAbort, 0ns},
      {{"1.5"}, K::kAbort, 0ns},
      // Fits 64 bits as milliseconds but not as nanoseconds: saturates.
      {{"9223372036854775807"}, K::kDelay, nanoseconds::max()},
      {{"9223372036855"}, K::kDelay, nanoseconds::max()},
      {{"9223372036854"}, K::kDelay, nanoseconds(9223372036854000000)},
      // Does not fit 64 bits at all: not a number.
      {{"9223372036854775808"}, K::kAbort, 0ns},
      {{"1", "2"}, K::kMultiple, 0ns},
      {{"abc", "2"}, K::kMultiple, 0ns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.values));
    retryPushback got = parseRetryPushback(c.values);
    EXPECT_EQ(got.kind, c.kind);
    if (c.kind == K::kDelay) {
      EXPECT_EQ(got.delay, c.delay);
    }
  }
}

}  // namespace
}  // namespace zarn
