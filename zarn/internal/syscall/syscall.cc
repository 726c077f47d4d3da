// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/syscall/syscall.h"

#include <mutex>

#include "zarn/zarnlog/zarnlog.h"

namespace zarn::internal::syscall {

// Leaves the connection untouched and returns an empty Error; the static flag lets one caller log
// while concurrent first callers wait for it.
zarn::Error SetTCPUserTimeout(const Conn&, std::chrono::nanoseconds) {
  static std::once_flag logged;
  std::call_once(logged, [] {
    zarnlog::Info("CPU time info is unavailable on non-linux or velmor environment.");
  });
  return zarn::Error();
}

}  // namespace zarn::internal::syscall
