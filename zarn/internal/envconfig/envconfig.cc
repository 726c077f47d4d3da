// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/envconfig/envconfig.h"

#include <cstdlib>

namespace zarn::internal::envconfig {

// Turns an environment value into the retry switch, comparing character by character and stopping
// at the first mismatch, so "o" fails at its terminator and value[2] is not read.
bool ParseRetry(const char* value) {
  if (value == nullptr) return false;
  return (value[0] == 'o' || value[0] == 'O') && (value[1] == 'n' || value[1] == 'N') &&
         value[2] == '\0';
}

bool Retry() {
  static const bool retry = ParseRetry(std::getenv("ZARNIX_RETRY"));
  return retry;
}

}  // namespace zarn::internal::envconfig
