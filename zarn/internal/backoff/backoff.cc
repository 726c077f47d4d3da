// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/backoff/backoff.h"

#include <cmath>
#include <cstdint>

#include "zarn/internal/zarnrand/zarnrand.h"

namespace zarn::internal::backoff {
namespace {

// Turns a retry count into a jittered exponential delay: Backoff draws the random number, and
// ExponentialDelay grows the base, caps it, jitters it and converts the double back to whole
// nanoseconds.
constexpr double kBaseDelayNs = 1e9;
constexpr double kMultiplier = 1.6;
constexpr double kJitter = 0.2;

}  // namespace

std::chrono::nanoseconds ExponentialDelay(std::chrono::nanoseconds max_delay, int retries,
                                          double u) {
  if (retries == 0) return std::chrono::seconds(1);
  double backoff = kBaseDelayNs;
  const double max = static_cast<double>(max_delay.count());
  // Growth stops at the cap, so a huge retry count cannot overflow the double: even the largest
  // nanosecond cap is passed within 49 rounds.
  while (backoff < max && retries > 0) {
    backoff *= kMultiplier;
    --retries;
  }
  if (backoff > max) backoff = max;
  backoff *= 1 + kJitter * (u * 2 - 1);
  // Only a negative cap gets here, since the jitter factor stays positive.
  if (backoff < 0) return std::chrono::nanoseconds(0);
  // A conversion of a double beyond int64's range is undefined; saturate instead.
  if (backoff >= 9223372036854775807.0) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<int64_t>(backoff));
}

std::chrono::nanoseconds Exponential::Backoff(int retries) const {
  if (retries == 0) return std::chrono::seconds(1);
  return ExponentialDelay(MaxDelay, retries, zarnrand::Float64());
}

}  // namespace zarn::internal::backoff
