// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/zarnrand/zarnrand.h"

#include <chrono>
#include <mutex>
#include <random>

#include "zarn/base/fatal.h"

namespace zarn::internal::zarnrand {
namespace {

struct Source {
  std::mutex mu;
  std::mt19937_64 r{static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count())};
};

Source& Shared() {
  static Source* const s = new Source();
  return *s;
}

// Uniform in [0, n) without modulo bias: draws below the largest multiple of n are kept.
uint64_t Below(uint64_t n) {
  Source& s = Shared();
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  std::lock_guard<std::mutex> lock(s.mu);
  uint64_t v;
  do {
    v = s.r();
  } while (v >= limit);
  return v % n;
}

}  // namespace

int64_t Int63n(int64_t n) {
  ZARN_CHECK(n > 0);
  return static_cast<int64_t>(Below(static_cast<uint64_t>(n)));
}

int Intn(int n) {
  ZARN_CHECK(n > 0);
  return static_cast<int>(Below(static_cast<uint64_t>(n)));
}

double Float64() {
  Source& s = Shared();
  uint64_t v;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    v = s.r();
  }
  // The top 53 bits scaled by 2^-53: exactly representable, so never 1.0.
  return static_cast<double>(v >> 11) * 0x1.0p-53;
}

}  // namespace zarn::internal::zarnrand
