// SPDX-License-Identifier: Apache-2.0
// Back-off strategies: how long to wait before the next connection attempt.
//
// Thread safety: strategies hold no mutable state; Backoff may be called from any thread.
#ifndef ZARN_INTERNAL_BACKOFF_BACKOFF_H_
#define ZARN_INTERNAL_BACKOFF_BACKOFF_H_

#include <chrono>

namespace zarn::internal::backoff {

class Strategy {
 public:
  virtual ~Strategy() = default;
  // The delay before attempt `retries` + 1, given `retries` consecutive failures.
  virtual std::chrono::nanoseconds Backoff(int retries) const = 0;
};

// Exponential back-off from a 1 second base, growing by 1.6 per retry up to MaxDelay, with a
// jitter of +-20% drawn from the shared random source (zarnrand). Retry 0 is always exactly
// 1 second: no jitter, no cap. A negative retries value gives the 1 second base capped and
// jittered; a MaxDelay of 0 or less gives 0 for every retries value but 0.
class Exponential final : public Strategy {
 public:
  explicit Exponential(std::chrono::nanoseconds max_delay) : MaxDelay(max_delay) {}
  std::chrono::nanoseconds Backoff(int retries) const override;

  // The ceiling of the delay before jitter.
  std::chrono::nanoseconds MaxDelay;
};

// Exponential's computation with the random draw `u` in [0, 1) given: the delay is multiplied by
// 1 + 0.2 * (2u - 1) after the cap. Results beyond the duration's range saturate.
std::chrono::nanoseconds ExponentialDelay(std::chrono::nanoseconds max_delay, int retries,
                                          double u);

}  // namespace zarn::internal::backoff

#endif  // ZARN_INTERNAL_BACKOFF_BACKOFF_H_
