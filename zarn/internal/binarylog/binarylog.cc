// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/binarylog/binarylog.h"

#include <cstdlib>

#include "zarn/internal/binarylog/env_config.h"

namespace zarn::internal::binarylog {

namespace {

// Built once, on first use; never changed or destroyed afterwards, so readers need no lock.
struct processState {
  std::unique_ptr<Logger> allLogger;
  // Null when the variable is unset, empty or invalid.
  std::unique_ptr<Logger> binLogger;
};

const processState& state() {
  static const processState* s = [] {
    auto* st = new processState();
    st->allLogger = NewLoggerFromConfigString("*");
    const char* filter = std::getenv("ZARN_BINARY_LOG_FILTER");
    st->binLogger = NewLoggerFromConfigString(filter != nullptr ? filter : "");
    return st;
  }();
  return *s;
}

}  // namespace

void Init() { (void)state(); }

std::shared_ptr<MethodLogger> GetMethodLogger(std::string_view methodName) {
  const processState& s = state();
  if (s.binLogger == nullptr) return nullptr;
  return s.binLogger->getMethodLogger(methodName);
}

const Logger& AllLogger() { return *state().allLogger; }

}  // namespace zarn::internal::binarylog
