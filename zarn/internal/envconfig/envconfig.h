// SPDX-License-Identifier: Apache-2.0
// Switches read from the environment once per process.
//
// Thread safety: Retry may be called from any thread; the variable is read on the first call.
#ifndef ZARN_INTERNAL_ENVCONFIG_ENVCONFIG_H_
#define ZARN_INTERNAL_ENVCONFIG_ENVCONFIG_H_

namespace zarn::internal::envconfig {

// Whether retries are on: "ZARNIX_RETRY" equals "on" ignoring letter case. Read once; later
// changes of the environment are not seen.
bool Retry();

// The rule Retry applies to the variable's value (null = unset): true only for "on", "On",
// "oN" and "ON".
bool ParseRetry(const char* value);

}  // namespace zarn::internal::envconfig

#endif  // ZARN_INTERNAL_ENVCONFIG_ENVCONFIG_H_
