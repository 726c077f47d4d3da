// SPDX-License-Identifier: Apache-2.0
// Process-ending helpers and checks for our own bugs (never for peer input).
#ifndef ZARN_BASE_FATAL_H_
#define ZARN_BASE_FATAL_H_

#include <string_view>

namespace zarn {

// Writes `line` (plus a newline when missing) to standard error in one write, then ends the
// process with status 1 at once: no destructors, no atexit handlers.
[[noreturn]] void FatalExit(std::string_view line);

}  // namespace zarn

// Aborts with the failed condition; for invariants of this code only.
#define ZARN_CHECK(cond)                                                    \
  do {                                                                      \
    if (!(cond)) ::zarn::FatalExit("check failed: " #cond " at " __FILE__); \
  } while (0)

#endif  // ZARN_BASE_FATAL_H_
