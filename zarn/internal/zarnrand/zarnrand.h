// SPDX-License-Identifier: Apache-2.0
// The process-wide random source of the framework: round-robin start positions, retry and
// back-off jitter, the zarnlb pickers' random picks and the DNS resolver's choices all draw here.
//
// One pseudo-random generator, seeded once (on first use) from the current time in nanoseconds
// since the epoch, guarded by one mutex; each draw takes it. The sequence is not a contract.
//
// Thread safety: every function may be called from any thread.
#ifndef ZARN_INTERNAL_ZARNRAND_ZARNRAND_H_
#define ZARN_INTERNAL_ZARNRAND_ZARNRAND_H_

#include <cstdint>

namespace zarn::internal::zarnrand {

// Uniform in [0, n). n must be above 0 (a caller bug otherwise: the process ends).
int64_t Int63n(int64_t n);
// Uniform in [0, n). n must be above 0 (a caller bug otherwise: the process ends).
int Intn(int n);
// Uniform in [0, 1).
double Float64();

}  // namespace zarn::internal::zarnrand

#endif  // ZARN_INTERNAL_ZARNRAND_ZARNRAND_H_
